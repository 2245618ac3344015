/*
 * Stores messages in an SQLite file under rising sequence numbers until they are removed. Append
 * numbers a batch and, in one transaction, inserts it, drops old messages past the bounds and
 * saves the counters; when that fails, the batch stays in memory under the same numbers. Take and
 * TakeTopic merge file and memory in sequence order and leave out what is marked in flight; a mark
 * also protects a message from being dropped. One mutex guards the counters, the marks, the memory
 * and the prepared statements, and methods ending in Locked expect it to be held.
 */
#include "GatewayQueue.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "GatewayLog.h"

namespace kivgw {

namespace {

// What is kept in memory while the file cannot be written.
constexpr uint64_t kMostMemoryBytes = 4u << 20;

// Wall clock, because the times are stored in the file and compared after a restart, where a
// steady clock would have no common origin.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Returns null with a reason in `error` at the first step that fails; the half-built queue is then
// destroyed and closes what was opened. The Locked helpers run here without the mutex, as nobody
// else has the object yet.
std::unique_ptr<DiskQueue> DiskQueue::Open(const std::string& path, uint64_t maxBytes,
                                           uint64_t maxAgeS, std::string* error) {
  std::unique_ptr<DiskQueue> q(new DiskQueue());
  q->maxBytes_ = maxBytes;
  q->maxAgeS_ = maxAgeS;
  q->path_ = path;
  // SQLite usually hands back a handle even when opening fails, which is why the message is read
  // from it. NOMUTEX turns off the library's own locking of the connection, so calls on it have to
  // be serialised by mutex_.
  if (sqlite3_open_v2(path.c_str(), &q->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = "queue " + path + ": " + (q->db_ ? sqlite3_errmsg(q->db_) : "cannot open");
    return nullptr;
  }
  // Waits up to 2 s for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(q->db_, 2000);
  std::string why;
  // A damaged file is refused before anything is written to it: it would
  // lose or repeat messages later, silently.
  std::string check;
  {
    sqlite3_stmt* s = nullptr;
    // Gives a single row "ok", or the first problem found. A file that is no database fails here
    // or in the step, and its error text then lands in `check` as well.
    int rc = sqlite3_prepare_v2(q->db_, "PRAGMA quick_check(1)", -1, &s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(s, 0);
      check = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    } else {
      check = sqlite3_errmsg(q->db_);
    }
    sqlite3_finalize(s);
  }
  if (check != "ok") {
    *error = "queue " + path + ": the file is damaged (" + check +
             "); move it away to start with an empty queue";
    return nullptr;
  }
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
  const char* statements[] = {
      "INSERT INTO messages (seq, topic, payload, retain, created) VALUES (?, ?, ?, ?, ?)",
      "SELECT seq, topic, payload, retain FROM messages WHERE seq > ? ORDER BY seq LIMIT ?",
      "DELETE FROM messages WHERE seq = ?",
      "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)",
      "SELECT LENGTH(topic) + LENGTH(payload) FROM messages WHERE seq = ?",
      "SELECT seq, topic, payload, retain FROM messages WHERE topic = ? AND seq > ? AND seq <= ? "
      "ORDER BY seq LIMIT ?"};
  // In the order of `statements`: the loop pairs them by index, so a new statement needs its
  // target in the same place and a higher loop count.
  sqlite3_stmt** targets[] = {&q->insert_, &q->select_, &q->remove_,
                              &q->meta_,   &q->size_,   &q->topic_};
  for (size_t i = 0; i < 6; ++i) {
    if (sqlite3_prepare_v2(q->db_, statements[i], -1, targets[i], nullptr) != SQLITE_OK) {
      *error = "queue " + path + ": " + sqlite3_errmsg(q->db_);
      return nullptr;
    }
  }
  uint64_t metaSeq = 0, maxSeq = 0;
  if (!q->QueryLocked("SELECT COUNT(*) FROM messages", &q->count_) ||
      !q->QueryLocked("SELECT COALESCE(SUM(LENGTH(topic) + LENGTH(payload)), 0) FROM messages",
                      &q->bytes_) ||
      !q->QueryLocked("SELECT COALESCE((SELECT value FROM meta WHERE key='dropped'), 0)",
                      &q->dropped_) ||
      !q->QueryLocked("SELECT COALESCE((SELECT value FROM meta WHERE key='seq'), 0)", &metaSeq) ||
      !q->QueryLocked("SELECT COALESCE(MAX(seq), 0) FROM messages", &maxSeq)) {
    *error = "queue " + path + ": " + sqlite3_errmsg(q->db_);
    return nullptr;
  }
  // The rows alone are not enough: with the meta value 120 and every message removed, MAX(seq) is
  // 0, yet the next number must be 121, since consumers tell copies by it.
  q->lastSeq_ = std::max(metaSeq, maxSeq);
  return q;
}

DiskQueue::~DiskQueue() {
  // Statements go before the connection, because sqlite3_close refuses while one is left.
  // Finalizing a null one does nothing, so this also serves an Open that stopped halfway.
  for (sqlite3_stmt* s : {insert_, select_, remove_, meta_, size_, topic_}) sqlite3_finalize(s);
  if (db_ != nullptr) sqlite3_close(db_);
}

bool DiskQueue::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = message != nullptr ? message : sqlite3_errmsg(db_);
    // The text was allocated by SQLite and has to be copied before it is freed; freeing null is
    // allowed.
    sqlite3_free(message);
    return false;
  }
  return true;
}

bool DiskQueue::QueryLocked(const char* sql, uint64_t* value) {
  sqlite3_stmt* s = nullptr;
  bool ok =
      sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW;
  // `value` is left alone on failure, so a caller keeps what it had.
  if (ok) *value = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
  return ok;
}

void DiskQueue::RecountLocked() {
  uint64_t count = 0, bytes = 0;
  // Both values are taken or neither, so that count and size describe the same state; while the
  // file cannot be read the old ones stay.
  if (QueryLocked("SELECT COUNT(*) FROM messages", &count) &&
      QueryLocked("SELECT COALESCE(SUM(LENGTH(topic) + LENGTH(payload)), 0) FROM messages",
                  &bytes)) {
    count_ = count;
    bytes_ = bytes;
  }
}

void DiskQueue::FailedLocked(const std::string& what) {
  // Reads the connection's last error, so it has to be called before another statement, such as a
  // ROLLBACK, replaces it. Each failure is counted and kept for Health, logged or not.
  ++failures_;
  const std::string why = what + ": " + sqlite3_errmsg(db_);
  // An episode ends when new messages are written again; one that begins
  // soon after the last is not logged again (a nearly full disk flickers).
  const auto now = std::chrono::steady_clock::now();
  if (failing_.empty() && now - loggedAt_ >= std::chrono::seconds(60)) {
    loggedAt_ = now;
    LogError("queue " + path_ + ": " + why +
             "; messages are kept in memory (up to 4 MiB) until it can be written again");
  }
  failing_ = why;
}

void DiskQueue::WorkedLocked() {
  if (failing_.empty()) return;
  // Ends a short episode without a log line. With an error logged at 0 s and a write working at 10
  // s, nothing is said; a new failure at 30 s is not logged either, one at 70 s is.
  if (std::chrono::steady_clock::now() - loggedAt_ < std::chrono::seconds(60)) {
    failing_.clear();
    return;
  }
  LogInfo("queue " + path_ + ": written again (" + std::to_string(failures_) + " failures in all)");
  failing_.clear();
}

void DiskQueue::SetBound(uint64_t maxBytes, uint64_t maxAgeS) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is dropped here: the new bounds apply from the next Append.
  maxBytes_ = maxBytes;
  maxAgeS_ = maxAgeS;
}

bool DiskQueue::SaveMetaLocked() {
  // Append calls this inside its transaction, so the last number and the drop count are committed
  // together with the rows they belong to.
  const std::pair<const char*, uint64_t> rows[] = {{"seq", lastSeq_}, {"dropped", dropped_}};
  for (const auto& [key, value] : rows) {
    int rc = sqlite3_bind_text(meta_, 1, key, -1, SQLITE_STATIC);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(meta_, 2, static_cast<int64_t>(value));
    if (rc == SQLITE_OK) rc = sqlite3_step(meta_);
    sqlite3_reset(meta_);
    if (rc != SQLITE_DONE) return false;
  }
  return true;
}

// Needs Append's open transaction and a bytes_ that already includes the new rows. Messages past
// their age go first, then the oldest until the size fits; an age of 0 turns the first pass off.
// Rows from `keepFrom` on stay, even when the new batch alone is over the bound.
bool DiskQueue::DropLocked(int64_t nowMs, uint64_t keepFrom, std::string* error) {
  // Oldest first, leaving out what is in flight and what was just appended.
  const auto dropRows = [&](const std::string& where, bool all) {
    const std::string sql = "SELECT seq, LENGTH(topic) + LENGTH(payload) FROM messages WHERE " +
                            where + " AND seq < " + std::to_string(keepFrom) +
                            " AND seq > ? ORDER BY seq LIMIT 512";
    int64_t from = 0;
    for (;;) {
      if (!all && bytes_ <= maxBytes_) return true;
      sqlite3_stmt* s = nullptr;
      // Up to 512 rows are collected and the query is finalized before any is deleted, so the
      // deletes do not run under an open read of the same table.
      std::vector<std::pair<int64_t, uint64_t>> rows;
      int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 1, from);
      while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        rows.emplace_back(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1));
        // Set back so that the loop goes on after a row; it ends with SQLITE_DONE or an error,
        // which the check below tells apart.
        rc = SQLITE_OK;
      }
      sqlite3_finalize(s);
      if (rc != SQLITE_DONE) return false;
      if (rows.empty()) return true;
      for (const auto& [seq, size] : rows) {
        // Moves past skipped rows too. Without this, a batch wholly in flight would be read again
        // without end.
        from = seq;
        // Stops as soon as the size fits: with a bound of 1000, 1150 stored and rows of 100 each,
        // two are dropped (1050, 950).
        if (!all && bytes_ <= maxBytes_) return true;
        if (inflight_.count(static_cast<uint64_t>(seq)) != 0) continue;
        rc = sqlite3_bind_int64(remove_, 1, seq);
        if (rc == SQLITE_OK) rc = sqlite3_step(remove_);
        sqlite3_reset(remove_);
        if (rc != SQLITE_DONE) return false;
        // Limited to what is there, so that the unsigned total cannot wrap below zero.
        bytes_ -= std::min(bytes_, size);
        if (count_ > 0) --count_;
        ++dropped_;
      }
    }
  };
  const bool ok =
      (maxAgeS_ == 0 ||
       dropRows("created < " + std::to_string(nowMs - static_cast<int64_t>(maxAgeS_) * 1000),
                true)) &&
      dropRows("1", false);
  if (!ok) *error = sqlite3_errmsg(db_);
  return ok;
}

void DiskQueue::KeepInMemoryLocked(std::vector<QueuedMessage> messages) {
  for (auto& m : messages) {
    memoryBytes_ += m.topic.size() + m.payload.size();
    const uint64_t seq = m.seq;
    memory_.emplace(seq, std::move(m));
  }
  // The smaller of the queue's bound and 4 MiB. The map is in sequence order, so the oldest go
  // first, but unlike in the file the batch just added is not spared: a message larger than the
  // bound is itself dropped.
  const uint64_t bound = std::min(maxBytes_, kMostMemoryBytes);
  for (auto it = memory_.begin(); memoryBytes_ > bound && it != memory_.end();) {
    if (inflight_.count(it->first) != 0) {
      ++it;
      continue;
    }
    memoryBytes_ -= std::min(memoryBytes_, it->second.topic.size() + it->second.payload.size());
    it = memory_.erase(it);
    ++dropped_;
  }
}

// True when the batch was committed, false with a reason when it was not. After false the queue
// still has taken the messages over, so a caller must not append them again.
bool DiskQueue::Append(std::vector<NewMessage> messages, std::string* error) {
  if (messages.empty()) return true;
  bool written = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = NowMs();
    // With lastSeq_ at 40, three messages become 41 to 43, and 41 is the limit below which
    // DropLocked may delete.
    const uint64_t first = lastSeq_ + 1;
    std::vector<QueuedMessage> made;
    made.reserve(messages.size());
    uint64_t seq = lastSeq_;
    for (auto& m : messages) {
      QueuedMessage q;
      q.seq = ++seq;
      q.topic = std::move(m.topic);
      // The payload is made here because it may contain its own number. The function runs under
      // the mutex, so it must not call back into the queue.
      q.payload = m.payload(q.seq);
      q.retain = m.retain;
      made.push_back(std::move(q));
    }
    // The numbers are given whatever becomes of the write: a message kept in
    // memory is published under its own.
    lastSeq_ = seq;
    bool ok = Exec("BEGIN", error);
    uint64_t added = 0;
    for (size_t i = 0; ok && i < made.size(); ++i) {
      const QueuedMessage& q = made[i];
      int rc = sqlite3_bind_int64(insert_, 1, static_cast<int64_t>(q.seq));
      if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(insert_, 2, q.topic.data(), static_cast<int>(q.topic.size()),
                               SQLITE_STATIC);
      if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob(insert_, 3, q.payload.data(), static_cast<int>(q.payload.size()),
                               SQLITE_STATIC);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int(insert_, 4, q.retain ? 1 : 0);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert_, 5, now);
      if (rc == SQLITE_OK) rc = sqlite3_step(insert_);
      sqlite3_reset(insert_);
      if (rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db_);
        ok = false;
      }
      added += q.topic.size() + q.payload.size();
    }
    const uint64_t droppedBefore = dropped_;
    if (ok) {
      // Raised before dropping, which compares bytes_ with the bound; a failure further down is
      // put right by the recount.
      count_ += made.size();
      bytes_ += added;
      ok = DropLocked(now, first, error);
    }
    if (ok && !SaveMetaLocked()) {
      *error = sqlite3_errmsg(db_);
      ok = false;
    }
    if (ok) ok = Exec("COMMIT", error);
    written = ok;
    if (!ok) {
      // Before the ROLLBACK, which would replace the error text it reads.
      FailedLocked("could not be written");
      // The transaction did not happen (an open one is rolled back, so that
      // the next one can begin); the counts come from the file again.
      if (!sqlite3_get_autocommit(db_)) {
        // SQLite may have rolled back by itself, on a full disk for example, and a ROLLBACK
        // without a transaction would be an error.
        std::string ignored;
        Exec("ROLLBACK", &ignored);
      }
      dropped_ = droppedBefore;  // the drops were rolled back with the rest
      RecountLocked();
      *error = "queue " + path_ + ": " + *error;
      KeepInMemoryLocked(std::move(made));
    } else {
      WorkedLocked();
    }
  }
  // On failure too, since messages kept in memory can be taken just as well.
  added_.notify_all();
  return written;
}

bool DiskQueue::RowsLocked(sqlite3_stmt* s, std::vector<QueuedMessage>* out) {
  // The caller has bound the parameters. The reset below readies the statement for its next use
  // and ends its read. On an error the rows read so far remain in `out`, and it is for the caller
  // to discard them, as Take does.
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    QueuedMessage m;
    m.seq = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
    const unsigned char* topic = sqlite3_column_text(s, 1);
    if (topic != nullptr) m.topic = reinterpret_cast<const char*>(topic);
    const void* blob = sqlite3_column_blob(s, 2);
    // SQLite gives null for an empty blob; the payload then stays empty.
    if (blob != nullptr)
      m.payload.assign(static_cast<const char*>(blob),
                       static_cast<size_t>(sqlite3_column_bytes(s, 2)));
    m.retain = sqlite3_column_int(s, 3) != 0;
    out->push_back(std::move(m));
  }
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    FailedLocked("could not be read");
    return false;
  }
  return true;
}

std::vector<QueuedMessage> DiskQueue::Take(uint64_t after, size_t limit,
                                           std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A later number does not promise a message: it may be removed, dropped or in flight, so the
  // result can be empty even without a time-out.
  added_.wait_for(lock, wait, [&] { return lastSeq_ > after || woken_; });
  // One Wake ends one wait. A Wake that came before the call is not lost, because the flag stays
  // set until here.
  woken_ = false;
  std::vector<QueuedMessage> out;
  if (sqlite3_bind_int64(select_, 1, static_cast<int64_t>(after)) != SQLITE_OK ||
      sqlite3_bind_int64(select_, 2, static_cast<int64_t>(limit)) != SQLITE_OK) {
    FailedLocked("could not be read");
    return out;
  }
  // Should the file not be read, nothing: the memory's messages would jump
  // the file's.
  if (!RowsLocked(select_, &out)) return {};
  // Those kept in memory, in their places.
  if (!memory_.empty()) {
    // The limit applies only after merging: with limit 3, rows 10, 11, 14 in the file and 12, 13
    // in memory, the result is 10, 11, 12.
    for (auto it = memory_.upper_bound(after); it != memory_.end(); ++it) out.push_back(it->second);
    std::sort(out.begin(), out.end(),
              [](const QueuedMessage& a, const QueuedMessage& b) { return a.seq < b.seq; });
    if (out.size() > limit) out.resize(limit);
  }
  // Delivered ones not yet removed are still marked: never handed out again.
  if (!inflight_.empty())
    out.erase(std::remove_if(out.begin(), out.end(),
                             [&](const QueuedMessage& m) { return inflight_.count(m.seq) != 0; }),
              out.end());
  return out;
}

std::vector<QueuedMessage> DiskQueue::TakeTopic(const std::string& topic, uint64_t after,
                                                uint64_t upTo, size_t limit) {
  // Gives the topic's messages with after < seq <= upTo, oldest first, and does not wait for new
  // ones.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<QueuedMessage> rows;
  // SQLite's integers are signed: the largest uint64_t, passed for "no upper end", would turn into
  // -1 and match no row.
  upTo = std::min<uint64_t>(upTo, std::numeric_limits<int64_t>::max());
  // Those in flight are left out: more are read and the limit applied after.
  const size_t want = limit + inflight_.size();
  int rc =
      sqlite3_bind_text(topic_, 1, topic.data(), static_cast<int>(topic.size()), SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(topic_, 2, static_cast<int64_t>(after));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(topic_, 3, static_cast<int64_t>(upTo));
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(topic_, 4, static_cast<int64_t>(want));
  if (rc != SQLITE_OK) {
    FailedLocked("could not be read");
  } else {
    RowsLocked(topic_, &rows);
  }
  for (auto it = memory_.upper_bound(after); it != memory_.end() && it->first <= upTo; ++it)
    if (it->second.topic == topic) rows.push_back(it->second);
  std::sort(rows.begin(), rows.end(),
            [](const QueuedMessage& a, const QueuedMessage& b) { return a.seq < b.seq; });
  // With limit 1 and three messages in flight, up to four rows were read, so one that is free is
  // found even behind three marked ones.
  std::vector<QueuedMessage> out;
  for (auto& m : rows) {
    if (out.size() >= limit) break;
    if (inflight_.count(m.seq) == 0) out.push_back(std::move(m));
  }
  return out;
}

// The marks live in memory and not in the file: after a restart nothing is in flight, and all that
// is stored is handed out again.
void DiskQueue::SetInFlight(const std::vector<uint64_t>& seqs, bool inFlight) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint64_t seq : seqs) {
    if (inFlight) {
      inflight_.insert(seq);
    } else {
      inflight_.erase(seq);
    }
  }
}

void DiskQueue::ClearInFlight(const std::vector<uint64_t>& keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  inflight_.clear();
  // `keep` holds delivered messages still waiting for Remove; without their marks they would be
  // taken and sent once more.
  inflight_.insert(keep.begin(), keep.end());
}

bool DiskQueue::Remove(const std::vector<uint64_t>& seqs) {
  if (seqs.empty()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  // Marks and memory copies go first, whatever the file does afterwards.
  for (uint64_t seq : seqs) {
    inflight_.erase(seq);
    auto it = memory_.find(seq);
    if (it != memory_.end()) {
      memoryBytes_ -= std::min(memoryBytes_, it->second.topic.size() + it->second.payload.size());
      memory_.erase(it);
    }
  }
  std::string why;
  bool ok = Exec("BEGIN", &why);
  // Worked on as copies and taken over only after the COMMIT.
  uint64_t count = count_, bytes = bytes_;
  for (size_t i = 0; ok && i < seqs.size(); ++i) {
    // The size first, so that the bound keeps counting right.
    int rc = sqlite3_bind_int64(size_, 1, static_cast<int64_t>(seqs[i]));
    if (rc == SQLITE_OK) rc = sqlite3_step(size_);
    const bool present = rc == SQLITE_ROW;
    // Read before the reset, after which the column is no longer valid.
    const uint64_t size = present ? static_cast<uint64_t>(sqlite3_column_int64(size_, 0)) : 0;
    sqlite3_reset(size_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      ok = false;
      break;
    }
    if (!present) continue;  // dropped meanwhile, or only ever in memory
    rc = sqlite3_bind_int64(remove_, 1, static_cast<int64_t>(seqs[i]));
    if (rc == SQLITE_OK) rc = sqlite3_step(remove_);
    sqlite3_reset(remove_);
    if (rc != SQLITE_DONE) {
      ok = false;
      break;
    }
    bytes -= std::min(bytes, size);
    if (count > 0) --count;
  }
  if (ok) ok = Exec("COMMIT", &why);
  if (!ok) {
    // Delivered messages that stay in the file are sent again at the next
    // start (copies, which a consumer drops by their sequence number).
    FailedLocked("delivered messages could not be removed");
    if (!sqlite3_get_autocommit(db_)) {
      std::string ignored;
      Exec("ROLLBACK", &ignored);
    }
    RecountLocked();
    return false;
  }
  count_ = count;
  bytes_ = bytes;
  return true;
}

void DiskQueue::Wake() {
  {
    // Set under the mutex, so that a Take between its check and its wait cannot miss it.
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  added_.notify_all();
}

uint64_t DiskQueue::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A message is either in the file or in memory, so none counts twice. Those in flight, and
  // delivered ones until their removal, are included.
  return count_ + memory_.size();
}
uint64_t DiskQueue::Bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_ + memoryBytes_;
}
uint64_t DiskQueue::Dropped() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Saved in the file with each committed Append, so the count carries on over restarts.
  return dropped_;
}
uint64_t DiskQueue::Failures() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts failed reads and removals as well as writes, and starts anew with each Open.
  return failures_;
}
std::string DiskQueue::Health() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Empty while all is well. After a failure the text stays until an Append is committed; a read
  // or removal that works does not clear it.
  return failing_.empty() ? std::string() : "queue " + path_ + ": " + failing_;
}
uint64_t DiskQueue::LastSeq() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The highest number given out, whether its message is in the file, in memory or already gone.
  return lastSeq_;
}

}  // namespace kivgw
