/*
 * Sorts what the station sends into whole frames and stray bytes, times its answers, and shows a
 * terminal notice while it keeps silent. Traffic enters through OnBytes, which feeds the station's
 * assembler; the counters are read after a flush, so bytes still held back are included.
 * WaitingLineSink asks the watch for the current silence on each message, draws or erases its
 * line, then passes the message on. Each class has its own mutex, and the sink takes the watch's
 * while holding its own, so the watch must not call into the sink.
 */
#include "CliLineWatch.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "CliInterrupt.h"

namespace kivcli {

namespace {

// One column short of 80, so that the padded line does not wrap and "\r" still returns to its
// start.
constexpr size_t kCoveredColumns = 79;

// A frame as the station sends it: 0xE5, or SD1 or SD2 with its end delimiter.
bool WholeFrame(const std::vector<uint8_t>& bytes) {
  if (bytes.size() == 1) return bytes[0] == kShortAck;
  if (bytes.size() < 6 || (bytes[0] != kSd1 && bytes[0] != kSd2)) return false;
  if (bytes[0] == kSd1) return bytes.size() == 6 && bytes[5] == kEndDelimiter;
  // Four header bytes, bytes[1] data bytes and a checksum come before the end delimiter: a length
  // of 3 puts it at index 8.
  const size_t end = bytes[1] + 5u;
  return end < bytes.size() && bytes[end] == kEndDelimiter;
}

}  // namespace

std::string WaitingText(unsigned station, int seconds, bool utf8) {
  return "waiting for station " + std::to_string(station) + (utf8 ? "\u2026 " : "... ") +
         std::to_string(seconds) + " s";
}

void LineWatch::OnBytes(bool fromMaster, const uint8_t* bytes, size_t count,
                        Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fromMaster) {
    // What the station left incomplete will not be completed any more.
    FlushStationLocked();
    // Repeats do not restart the silence: it runs from the first send after the last whole frame.
    if (!awaited_) awaitedSince_ = now;
    awaited_ = true;
    // Timed from the first send a repeat follows: a late answer to it still
    // tells the round trip.
    if (!answerDue_) masterSpoke_ = now;
    answerDue_ = true;
    return;
  }
  // The first bytes after a send give the round trip, even if they turn out to be noise; zero in
  // fastest_ means nothing was measured yet.
  if (answerDue_ && count > 0) {
    const Clock::duration took = now - masterSpoke_;
    if (fastest_ == Clock::duration::zero() || took < fastest_) fastest_ = took;
    answerDue_ = false;
  }
  std::vector<std::vector<uint8_t>> chunks;
  station_.Feed(bytes, count, &chunks);
  for (const auto& chunk : chunks) {
    if (WholeFrame(chunk)) {
      ++frames_;
      // Noise leaves the station awaited; a whole frame ends the silence.
      awaited_ = false;
    } else {
      noise_ += chunk.size();
    }
  }
}

LineWatch::Clock::duration LineWatch::FastestAnswer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fastest_;
}

// The caller holds mutex_. The rest goes through the same test as a complete chunk, so a held-back
// frame counts as a frame and a fragment as noise.
void LineWatch::FlushStationLocked() {
  const std::vector<uint8_t> rest = station_.Flush();
  if (rest.empty()) return;
  if (WholeFrame(rest)) {
    ++frames_;
  } else {
    noise_ += rest.size();
  }
}

uint64_t LineWatch::StationFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushStationLocked();
  return frames_;
}

uint64_t LineWatch::NoiseBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushStationLocked();
  return noise_;
}

LineWatch::Clock::duration LineWatch::SilentFor(Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return awaited_ ? now - awaitedSince_ : Clock::duration::zero();
}

WaitingLineSink::WaitingLineSink(CKivMessageSink* inner, const LineWatch* watch, unsigned station,
                                 bool utf8, std::FILE* out)
    : inner_(inner), watch_(watch), station_(station), utf8_(utf8), out_(out) {}

void WaitingLineSink::HandleMessage(const KivHostMessage& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto silent = watch_->SilentFor(LineWatch::Clock::now());
    const int seconds =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(silent).count());
    // Whole seconds are cut, so 999 ms of silence still shows nothing and takes an old line away.
    if (seconds < 1 || InterruptWatch::Interrupted()) {
      EraseLocked();
    } else if (seconds != shownSeconds_) {
      const std::string text = "kiv: " + WaitingText(station_, seconds, utf8_);
      // Covers a transfer's progress line below it on an 80-column terminal.
      shownLength_ = std::max(text.size(), kCoveredColumns);
      std::fprintf(out_, "\r%-*s", static_cast<int>(shownLength_), text.c_str());
      std::fflush(out_);
      shownSeconds_ = seconds;
    }
  }
  // Called with the mutex released, so that the inner sink may call Erase() without a deadlock.
  if (inner_ != nullptr) inner_->HandleMessage(message);
}

void WaitingLineSink::Erase() {
  std::lock_guard<std::mutex> lock(mutex_);
  EraseLocked();
}

void WaitingLineSink::EraseLocked() {
  if (shownLength_ == 0) return;
  std::fprintf(out_, "\r%*s\r", static_cast<int>(shownLength_), "");
  std::fflush(out_);
  shownLength_ = 0;
  // No real second count equals -1, so the next silence is drawn again.
  shownSeconds_ = -1;
}

}  // namespace kivcli
