/*
 * Takes one line's share of a watch sample and joins the shares of several lines into one.
 * LineSampler runs a read job per station through its LineLink, which SessionLink carries out with
 * the session's manager. When a job reports that the line is gone, Sample drops what that pass
 * gathered, reopens the link and reads all stations once more. If that fails too, the sampler
 * stays away, and each later Sample begins with one attempt to reopen. MergeParts then places the
 * readings by item index.
 */
#include "CliWatchSampler.h"

#include <kiv/KivErrors.h>
#include "CliSession.h"

namespace kivcli {

namespace {

// The library reset the line after a failure and could not open it again.
bool LineWentAway(const Outcome& outcome) {
  return outcome.result == kiv::kResultFailed && outcome.code == kiv::kErrNotConnected;
}

}  // namespace

Outcome SessionLink::Read(uint8_t station, std::vector<KivVarAdrBlock>& blocks,
                          std::vector<Reading>* readings) {
  JobData job(kJobReadVar);
  job.masterAddress = session_->Master();
  job.stationAddress = station;
  job.data.readVar.varAddresses = blocks.data();
  job.data.readVar.varCount = static_cast<uint32_t>(blocks.size());
  Outcome outcome = session_->JobOutcome(session_->Manager().ReadVar(&job), job);
  const KivVarValueBlock* values = job.data.readVar.varValues;
  // Success without values becomes a failure here, since the loop below reads values[i] for each
  // block.
  if (outcome.Ok() && values == nullptr) outcome.result = kiv::kResultFailed;
  if (!outcome.Ok()) return outcome;
  // The caller's readings are replaced on success only; after a failure they still hold what was
  // there before, which is why ReadAll overwrites them.
  readings->clear();
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The records are byte-packed: members are copied out one by one.
    Reading reading;
    reading.returnCode = values[i].returnCode;
    reading.transportSize = values[i].transportSize;
    reading.length = values[i].length;
    if (values[i].data != nullptr) {
      reading.bytes.assign(values[i].data, values[i].data + values[i].byteCount);
    }
    readings->push_back(std::move(reading));
  }
  return outcome;
}

void NoticeKeeper::Keep(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later notice on the same thread replaces one not yet taken.
  texts_[std::this_thread::get_id()] = text;
}

std::string NoticeKeeper::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  const auto kept = texts_.find(std::this_thread::get_id());
  if (kept == texts_.end()) return text;
  text.swap(kept->second);
  texts_.erase(kept);
  return text;
}

bool SessionLink::Reopen(std::string* why) {
  // Drops a notice left from earlier, so that the one taken after the attempt belongs to this
  // attempt.
  notices_->Take();
  if (session_->Manager().EstablishConnection() == kiv::kResultOk) return true;
  // The port's notice says more than the code; told in the tool's words.
  *why = notices_->Take();
  const std::string portNotice = "Error COM-Port: Create(): ";
  // rfind at position 0 tests for a prefix: "Error COM-Port: Create(): busy" becomes "cannot open
  // DEVICE: busy". Another notice is passed on as it is.
  if (why->rfind(portNotice, 0) == 0)
    *why = "cannot open " + session_->Device() + ": " + why->substr(portNotice.size());
  if (why->empty()) *why = DescribeFailure(session_->ManagerOutcome(kiv::kResultFailed));
  return false;
}

void SessionLink::Terminate() {
  session_->Manager().TerminateJob();
}

LineSampler::LineSampler(const WatchLinePlan& plan, const std::vector<WatchItem>& items,
                         LineLink* link)
    : label_(plan.label), link_(link) {
  for (const auto& station : plan.stations) {
    Group group{station.station, station.items, {}};
    // Blocks and items of a group keep the same order, so reading i of a job belongs to items[i].
    for (const size_t index : station.items) group.blocks.push_back(items[index].block);
    groups_.push_back(std::move(group));
  }
}

void LineSampler::NameItems(LinePart* part) const {
  for (const auto& group : groups_)
    part->items.insert(part->items.end(), group.items.begin(), group.items.end());
}

bool LineSampler::ReadAll(LinePart* part) {
  bool anyRead = false;
  std::vector<Reading> readings;
  for (auto& group : groups_) {
    const Outcome outcome = link_->Read(group.station, group.blocks, &readings);
    // Leaves the part half filled; Sample does not return such a part but starts a new one.
    if (LineWentAway(outcome)) return false;
    if (!outcome.Ok()) {
      // Any other failure costs only this station's items: the loop goes on, and the first failure
      // stands for the whole part.
      if (part->outcome.Ok()) {
        part->outcome = outcome;
        part->text = DescribeFailure(outcome);
      }
      // A blank reading per block replaces those of the station before and keeps readings in step
      // with items.
      readings.assign(group.blocks.size(), Reading());
      for (auto& reading : readings) reading.failure = DescribeFailure(outcome);
    } else {
      anyRead = true;
    }
    for (size_t i = 0; i < group.items.size(); ++i) {
      part->items.push_back(group.items[i]);
      part->readings.push_back(i < readings.size() ? readings[i] : Reading());
    }
  }
  // Empty readings tell MergeParts that no job succeeded; it then gives each item the part's text.
  if (!anyRead) part->readings.clear();
  return true;
}

LinePart LineSampler::Sample() {
  LinePart part;
  if (away_) {
    // Tried once per sample, quietly; it took its sample's place.
    std::string why;
    if (!link_->Reopen(&why)) {
      NameItems(&part);
      part.stale = true;
      part.outcome.result = kiv::kResultFailed;
      part.outcome.code = kiv::kErrNotConnected;
      part.text = "the line " + label_ + " is away: " + reason_;
      return part;
    }
    away_ = false;
    reason_.clear();
    part.event = "is back";
  }
  if (ReadAll(&part)) return part;
  // The line was reset after a failure and did not come back: once more now.
  LinePart again;
  std::string why;
  if (link_->Reopen(&why) && ReadAll(&again)) return again;
  away_ = true;
  // The reason is still empty when the line did open but the second pass lost it again.
  reason_ = why.empty() ? "it cannot be opened again" : why;
  LinePart lost;
  NameItems(&lost);
  lost.stale = true;
  lost.outcome.result = kiv::kResultFailed;
  lost.outcome.code = kiv::kErrNotConnected;
  lost.text = "the line " + label_ + " went away: " + reason_;
  lost.event = "went away (" + reason_ + "); trying again at every interval";
  return lost;
}

Sample MergeParts(uint64_t number, WallClock::time_point time, size_t itemCount,
                  const std::vector<LinePart>& parts) {
  Sample sample;
  sample.number = number;
  sample.time = time;
  bool anyRead = false;
  // Stale holds only if every part is stale; with no parts at all it is false.
  sample.stale = !parts.empty();
  for (const auto& part : parts) {
    anyRead = anyRead || !part.readings.empty();
    sample.stale = sample.stale && part.stale;
    if (!part.outcome.Ok() && sample.outcome.Ok()) {
      sample.outcome = part.outcome;
      sample.text = part.text;
    }
  }
  if (!anyRead) return sample;
  // With items 0 and 2 on one line and item 1 on a line that is away, readings 0 and 2 get their
  // values and reading 1 gets the lost line's text as its failure.
  sample.readings.assign(itemCount, Reading());
  for (const auto& part : parts) {
    for (size_t i = 0; i < part.items.size(); ++i) {
      Reading& reading = sample.readings[part.items[i]];
      if (i < part.readings.size()) {
        reading = part.readings[i];
      } else {
        reading.failure = part.text;
      }
    }
  }
  return sample;
}

Sample MissedSample(uint64_t number, WallClock::time_point time, const Outcome& outcome,
                    const std::string& why) {
  Sample sample;
  sample.number = number;
  sample.time = time;
  sample.outcome = outcome;
  // The row stands for a sample that was not taken, so an ok outcome passed in must not make it
  // look like a good one.
  if (sample.outcome.Ok()) sample.outcome.result = kiv::kResultFailed;
  sample.text = why;
  sample.stale = true;
  return sample;
}

}  // namespace kivcli
