// One line's part of a watch sample: a read job per station, one after
// another, and the keeping of the line (after a failure left it closed it is
// reopened at once, then tried again once per sample until it is back).
// The line itself is behind LineLink, so that the sampling and the
// reconnecting are tested without a serial line.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kiv/JobData.h>
#include "CliLog.h"
#include "CliWatchPlan.h"

namespace kivcli {

class Session;

// What reads one line.
class LineLink {
 public:
  virtual ~LineLink() = default;
  // One read job of `blocks` at `station`: its outcome, and on success one
  // reading per block.
  virtual Outcome Read(uint8_t station, std::vector<KivVarAdrBlock>& blocks,
                       std::vector<Reading>* readings) = 0;
  // Opens the line again. True when it is open; else why not in *why.
  virtual bool Reopen(std::string* why) = 0;
  // Stops a job that is running (from another thread).
  virtual void Terminate() = 0;
};

// The library's notices while a watch runs: kept, not printed (the tool
// tells of a lost line in its own words). Any thread. The notice handler is
// one per process and a notice names no line, but EstablishConnection tells
// its notice on the thread that called it: each thread takes only its own, so
// that lines reopened side by side do not swap their reasons.
class NoticeKeeper {
 public:
  void Keep(const std::string& text);
  // The notice kept on this thread since its last Take, and forgets it.
  std::string Take();

 private:
  std::mutex mutex_;
  std::map<std::thread::id, std::string> texts_;
};

// A LineLink over an open Session.
class SessionLink : public LineLink {
 public:
  SessionLink(Session* session, NoticeKeeper* notices) : session_(session), notices_(notices) {}
  Outcome Read(uint8_t station, std::vector<KivVarAdrBlock>& blocks,
               std::vector<Reading>* readings) override;
  bool Reopen(std::string* why) override;
  void Terminate() override;

 private:
  Session* session_;
  NoticeKeeper* notices_;
};

// What one line gave for one sample.
struct LinePart {
  Outcome outcome;   // the first failed job's; ok when every job succeeded
  std::string text;  // that failure in words
  // Per item of the line's plan, in plan order (stations one after another);
  // every item of the line, also when none was read.
  std::vector<size_t> items;
  std::vector<Reading> readings;  // empty when no job of the line succeeded
  bool stale = false;             // the line was away: nothing was read
  std::string event;              // "went away: ..." or "is back", once
};

class LineSampler {
 public:
  LineSampler(const WatchLinePlan& plan, const std::vector<WatchItem>& items, LineLink* link);

  // Reads every station of the line once.
  LinePart Sample();
  bool Away() const { return away_; }
  // Why the line is away (empty while it is open).
  const std::string& AwayReason() const { return reason_; }
  const std::string& Label() const { return label_; }
  LineLink& Link() { return *link_; }

 private:
  struct Group {
    uint8_t station;
    std::vector<size_t> items;
    std::vector<KivVarAdrBlock> blocks;
  };
  // Runs the stations' jobs; false when the line went away during them.
  bool ReadAll(LinePart* part);
  // The line's items into a part that read none, so that each of them
  // carries the part's failure.
  void NameItems(LinePart* part) const;

  std::string label_;
  std::vector<Group> groups_;
  LineLink* link_;
  bool away_ = false;
  std::string reason_;
};

// Puts the lines' parts of one sample together: readings indexed by the
// watch's items; the sample's outcome is the first failed part's. When no
// job of any line succeeded the sample has no readings.
Sample MergeParts(uint64_t number, WallClock::time_point time, size_t itemCount,
                  const std::vector<LinePart>& parts);

// A row for a slot that was not sampled (the line away, or the slot passed
// over while a failed sample took its time): failed, with `why`.
Sample MissedSample(uint64_t number, WallClock::time_point time, const Outcome& outcome,
                    const std::string& why);

}  // namespace kivcli
