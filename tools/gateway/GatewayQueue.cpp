#include "GatewayQueue.h"

#include <sqlite3.h>

namespace kivgw {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<DiskQueue> DiskQueue::Open(const std::string& path, uint64_t maxBytes,
                                           uint64_t maxAgeS, std::string* error) {
  std::unique_ptr<DiskQueue> q(new DiskQueue());
  q->maxBytes_ = maxBytes;
  q->maxAgeS_ = maxAgeS;
  if (sqlite3_open_v2(path.c_str(), &q->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = "queue " + path + ": " + (q->db_ ? sqlite3_errmsg(q->db_) : "cannot open");
    return nullptr;
  }
  sqlite3_busy_timeout(q->db_, 2000);
  std::string why;
  // WAL with synchronous NORMAL: a committed append survives the process being
  // killed; only a power loss may take the last transactions.
  if (!q->Exec("PRAGMA journal_mode=WAL", &why) || !q->Exec("PRAGMA synchronous=NORMAL", &why) ||
      !q->Exec("CREATE TABLE IF NOT EXISTS messages (seq INTEGER PRIMARY KEY, topic TEXT NOT "
               "NULL, payload BLOB NOT NULL, retain INTEGER NOT NULL, created INTEGER NOT NULL)",
               &why) ||
      !q->Exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)",
               &why)) {
    *error = "queue " + path + ": " + why;
    return nullptr;
  }
  const char* statements[][2] = {
      {"INSERT INTO messages (seq, topic, payload, retain, created) VALUES (?, ?, ?, ?, ?)", ""},
      {"SELECT seq, topic, payload, retain FROM messages WHERE seq > ? ORDER BY seq LIMIT ?", ""},
      {"DELETE FROM messages WHERE seq = ?", ""},
      {"INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", ""}};
  sqlite3_stmt** targets[] = {&q->insert_, &q->select_, &q->remove_, &q->meta_};
  for (size_t i = 0; i < 4; ++i) {
    if (sqlite3_prepare_v2(q->db_, statements[i][0], -1, targets[i], nullptr) != SQLITE_OK) {
      *error = "queue " + path + ": " + sqlite3_errmsg(q->db_);
      return nullptr;
    }
  }
  q->count_ = q->QueryLocked("SELECT COUNT(*) FROM messages");
  q->bytes_ =
      q->QueryLocked("SELECT COALESCE(SUM(LENGTH(topic) + LENGTH(payload)), 0) FROM messages");
  q->dropped_ = q->QueryLocked("SELECT COALESCE((SELECT value FROM meta WHERE key='dropped'), 0)");
  const uint64_t metaSeq =
      q->QueryLocked("SELECT COALESCE((SELECT value FROM meta WHERE key='seq'), 0)");
  const uint64_t maxSeq = q->QueryLocked("SELECT COALESCE(MAX(seq), 0) FROM messages");
  q->lastSeq_ = std::max(metaSeq, maxSeq);
  return q;
}

DiskQueue::~DiskQueue() {
  for (sqlite3_stmt* s : {insert_, select_, remove_, meta_}) sqlite3_finalize(s);
  if (db_ != nullptr) sqlite3_close(db_);
}

bool DiskQueue::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  return true;
}

uint64_t DiskQueue::QueryLocked(const char* sql) {
  sqlite3_stmt* s = nullptr;
  uint64_t value = 0;
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    value = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
  return value;
}

void DiskQueue::SetBound(uint64_t maxBytes, uint64_t maxAgeS) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxBytes_ = maxBytes;
  maxAgeS_ = maxAgeS;
}

void DiskQueue::SaveMetaLocked() {
  const std::pair<const char*, uint64_t> rows[] = {{"seq", lastSeq_}, {"dropped", dropped_}};
  for (const auto& [key, value] : rows) {
    sqlite3_bind_text(meta_, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_int64(meta_, 2, static_cast<int64_t>(value));
    sqlite3_step(meta_);
    sqlite3_reset(meta_);
  }
}

void DiskQueue::DropLocked(int64_t nowMs) {
  const auto dropRows = [&](const std::string& where, bool all) {
    const std::string sql = "SELECT seq, LENGTH(topic) + LENGTH(payload) FROM messages WHERE " +
                            where + " ORDER BY seq LIMIT 512";
    for (;;) {
      if (!all && bytes_ <= maxBytes_) return;
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return;
      std::vector<std::pair<int64_t, uint64_t>> rows;
      while (sqlite3_step(s) == SQLITE_ROW)
        rows.emplace_back(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1));
      sqlite3_finalize(s);
      if (rows.empty()) return;
      for (const auto& [seq, size] : rows) {
        if (!all && bytes_ <= maxBytes_) return;
        sqlite3_bind_int64(remove_, 1, seq);
        sqlite3_step(remove_);
        sqlite3_reset(remove_);
        bytes_ -= std::min(bytes_, size);
        if (count_ > 0) --count_;
        ++dropped_;
      }
    }
  };
  if (maxAgeS_ > 0)
    dropRows("created < " + std::to_string(nowMs - static_cast<int64_t>(maxAgeS_) * 1000), true);
  // Oldest first; those already handed to the broker last, as they may still
  // be delivered.
  dropRows("seq > " + std::to_string(handedUpTo_), false);
  dropRows("1", false);
}

bool DiskQueue::Append(std::vector<NewMessage> messages, std::string* error) {
  if (messages.empty()) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Exec("BEGIN", error)) return false;
    const int64_t now = NowMs();
    uint64_t seq = lastSeq_;
    uint64_t added = 0;
    for (auto& m : messages) {
      ++seq;
      const std::string payload = m.payload(seq);
      sqlite3_bind_int64(insert_, 1, static_cast<int64_t>(seq));
      sqlite3_bind_text(insert_, 2, m.topic.data(), static_cast<int>(m.topic.size()),
                        SQLITE_STATIC);
      sqlite3_bind_blob(insert_, 3, payload.data(), static_cast<int>(payload.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int(insert_, 4, m.retain ? 1 : 0);
      sqlite3_bind_int64(insert_, 5, now);
      const int rc = sqlite3_step(insert_);
      sqlite3_reset(insert_);
      if (rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db_);
        std::string ignored;
        Exec("ROLLBACK", &ignored);
        return false;
      }
      added += m.topic.size() + payload.size();
    }
    lastSeq_ = seq;
    count_ += messages.size();
    bytes_ += added;
    DropLocked(now);
    SaveMetaLocked();
    if (!Exec("COMMIT", error)) {
      std::string ignored;
      Exec("ROLLBACK", &ignored);
      // Counts from the file again: the transaction did not happen.
      count_ = QueryLocked("SELECT COUNT(*) FROM messages");
      bytes_ =
          QueryLocked("SELECT COALESCE(SUM(LENGTH(topic) + LENGTH(payload)), 0) FROM messages");
      lastSeq_ = std::max(lastSeq_ - messages.size(),
                          QueryLocked("SELECT COALESCE(MAX(seq), 0) FROM messages"));
      return false;
    }
  }
  added_.notify_all();
  return true;
}

std::vector<QueuedMessage> DiskQueue::Take(uint64_t after, size_t limit,
                                           std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  added_.wait_for(lock, wait, [&] { return lastSeq_ > after || woken_; });
  woken_ = false;
  std::vector<QueuedMessage> out;
  sqlite3_bind_int64(select_, 1, static_cast<int64_t>(after));
  sqlite3_bind_int64(select_, 2, static_cast<int64_t>(limit));
  while (sqlite3_step(select_) == SQLITE_ROW) {
    QueuedMessage m;
    m.seq = static_cast<uint64_t>(sqlite3_column_int64(select_, 0));
    m.topic = reinterpret_cast<const char*>(sqlite3_column_text(select_, 1));
    const void* blob = sqlite3_column_blob(select_, 2);
    m.payload.assign(static_cast<const char*>(blob),
                     static_cast<size_t>(sqlite3_column_bytes(select_, 2)));
    m.retain = sqlite3_column_int(select_, 3) != 0;
    out.push_back(std::move(m));
  }
  sqlite3_reset(select_);
  if (!out.empty()) handedUpTo_ = std::max(handedUpTo_, out.back().seq);
  return out;
}

void DiskQueue::Remove(const std::vector<uint64_t>& seqs) {
  if (seqs.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string ignored;
  Exec("BEGIN", &ignored);
  for (uint64_t seq : seqs) {
    sqlite3_stmt* s = nullptr;
    // The size first, so that the bound keeps counting right.
    sqlite3_prepare_v2(db_, "SELECT LENGTH(topic) + LENGTH(payload) FROM messages WHERE seq = ?",
                       -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, static_cast<int64_t>(seq));
    const bool present = sqlite3_step(s) == SQLITE_ROW;
    const uint64_t size = present ? static_cast<uint64_t>(sqlite3_column_int64(s, 0)) : 0;
    sqlite3_finalize(s);
    if (!present) continue;  // dropped meanwhile
    sqlite3_bind_int64(remove_, 1, static_cast<int64_t>(seq));
    sqlite3_step(remove_);
    sqlite3_reset(remove_);
    bytes_ -= std::min(bytes_, size);
    if (count_ > 0) --count_;
  }
  Exec("COMMIT", &ignored);
}

void DiskQueue::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  added_.notify_all();
}

uint64_t DiskQueue::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}
uint64_t DiskQueue::Bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}
uint64_t DiskQueue::Dropped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}
uint64_t DiskQueue::LastSeq() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastSeq_;
}

}  // namespace kivgw
