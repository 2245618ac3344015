// The bounded queue on disk between sampling and publishing: every message is
// written here first, taken in order of its sequence number by the publisher
// and removed when the broker acknowledged it, so that samples made while the
// broker is away, and those not yet acknowledged when the gateway stops or is
// killed, are delivered later. An SQLite file in WAL mode.
//
// The bound counts the bytes of topics and payloads (and optionally the age);
// past it the oldest messages not yet handed to the broker are dropped and
// counted. The dropped count and the sequence number live in the same file.
// Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kivgw {

struct QueuedMessage {
  uint64_t seq = 0;
  std::string topic;
  std::string payload;
  bool retain = true;
};

// A message to append: its payload is made once its sequence number is known.
struct NewMessage {
  std::string topic;
  bool retain = true;
  std::function<std::string(uint64_t seq)> payload;
};

class DiskQueue {
 public:
  // Opens (or creates) the file. Null with a reason.
  static std::unique_ptr<DiskQueue> Open(const std::string& path, uint64_t maxBytes,
                                         uint64_t maxAgeS, std::string* error);
  ~DiskQueue();
  DiskQueue(const DiskQueue&) = delete;
  DiskQueue& operator=(const DiskQueue&) = delete;

  // A new bound (a reload); applied at the next append.
  void SetBound(uint64_t maxBytes, uint64_t maxAgeS);

  // Appends in one transaction, each with the next sequence number. False
  // with a reason when the file cannot be written (the messages are lost).
  bool Append(std::vector<NewMessage> messages, std::string* error);

  // Up to `limit` messages with a sequence number above `after`, in order;
  // waits up to `wait` for one to come. Messages returned count as handed out
  // (the bound drops them last).
  std::vector<QueuedMessage> Take(uint64_t after, size_t limit, std::chrono::milliseconds wait);

  // Removes delivered messages.
  void Remove(const std::vector<uint64_t>& seqs);

  // Wakes a Take that waits.
  void Wake();

  uint64_t Count();
  uint64_t Bytes();
  uint64_t Dropped();
  // The sequence number of the last message appended (0 for none yet).
  uint64_t LastSeq();

 private:
  DiskQueue() = default;
  bool Exec(const char* sql, std::string* error);
  void DropLocked(int64_t nowMs);
  void SaveMetaLocked();
  uint64_t QueryLocked(const char* sql);

  std::mutex mutex_;
  std::condition_variable added_;
  bool woken_ = false;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* meta_ = nullptr;
  uint64_t maxBytes_ = 0;
  uint64_t maxAgeS_ = 0;
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;
  uint64_t dropped_ = 0;
  uint64_t lastSeq_ = 0;
  uint64_t handedUpTo_ = 0;
};

}  // namespace kivgw
