// The bounded queue on disk between sampling and publishing: every message is
// written here first, taken in order of its sequence number by the publisher
// and removed when the broker acknowledged it, so that samples made while the
// broker is away, and those not yet acknowledged when the gateway stops or is
// killed, are delivered later. An SQLite file in WAL mode.
//
// The bound counts the bytes of topics and payloads (and optionally the age)
// of every message in the file, those in flight included; past it the oldest
// messages the gateway still owns (not in flight) are dropped and counted,
// never those of the append that went past it. While a drain has every older
// message in flight the file may so exceed the bound by the publisher's
// window and a sample. The dropped count and the sequence number live in the
// same file.
//
// A failure of the file (full, read-only, I/O) is counted, logged with the
// file's name once per episode, and makes Health() tell why; messages that
// could not be written are kept in memory (bounded, the oldest dropped) and
// taken from there in order, so that a connected gateway still publishes
// them. A file that is corrupt is refused at Open.
// Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
  // with a reason when the file cannot be written: the messages are then kept
  // in memory (see above).
  bool Append(std::vector<NewMessage> messages, std::string* error);

  // Up to `limit` messages with a sequence number above `after`, in order;
  // waits up to `wait` for one to come. Those marked in flight (also those
  // delivered and not yet removed) are left out.
  std::vector<QueuedMessage> Take(uint64_t after, size_t limit, std::chrono::milliseconds wait);
  // Up to `limit` messages on `topic` with after < seq <= upTo, in order,
  // leaving out those in flight.
  std::vector<QueuedMessage> TakeTopic(const std::string& topic, uint64_t after, uint64_t upTo,
                                       size_t limit);

  // Messages handed to the broker and not yet answered: the bound leaves them.
  void SetInFlight(const std::vector<uint64_t>& seqs, bool inFlight);
  // None in flight any more but `keep` (a connection ended).
  void ClearInFlight(const std::vector<uint64_t>& keep);

  // Removes delivered messages. False when the file failed (they stay).
  bool Remove(const std::vector<uint64_t>& seqs);

  // Wakes a Take that waits.
  void Wake();

  uint64_t Count();  // in the file and in memory
  uint64_t Bytes();
  uint64_t Dropped();
  // Failed operations on the file since the start.
  uint64_t Failures();
  // Empty while the file works; else why not ("queue PATH: database or disk is full").
  std::string Health();
  // The sequence number of the last message appended (0 for none yet).
  uint64_t LastSeq();

 private:
  DiskQueue() = default;
  bool Exec(const char* sql, std::string* error);
  bool DropLocked(int64_t nowMs, uint64_t keepFrom, std::string* error);
  bool SaveMetaLocked();
  bool QueryLocked(const char* sql, uint64_t* value);
  bool RowsLocked(sqlite3_stmt* s, std::vector<QueuedMessage>* out);
  void RecountLocked();
  // Records a failure of the file (logged once per episode) or its end.
  void FailedLocked(const std::string& what);
  void WorkedLocked();
  void KeepInMemoryLocked(std::vector<QueuedMessage> messages);

  std::mutex mutex_;
  std::condition_variable added_;
  bool woken_ = false;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* meta_ = nullptr;
  sqlite3_stmt* size_ = nullptr;
  sqlite3_stmt* topic_ = nullptr;
  std::string path_;
  uint64_t maxBytes_ = 0;
  uint64_t maxAgeS_ = 0;
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;
  uint64_t dropped_ = 0;
  uint64_t lastSeq_ = 0;
  uint64_t failures_ = 0;
  std::string failing_;  // set while the file fails
  std::chrono::steady_clock::time_point loggedAt_{std::chrono::steady_clock::now() -
                                                  std::chrono::hours(1)};
  std::map<uint64_t, QueuedMessage> memory_;  // not written: the file failed
  uint64_t memoryBytes_ = 0;
  std::set<uint64_t> inflight_;
};

}  // namespace kivgw
