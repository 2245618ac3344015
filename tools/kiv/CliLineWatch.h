// What came from the station while a job ran, for the explanation of a
// failure (nothing at all, or bytes that made no frame), and the line
// "waiting for station N…" on a terminal while the station keeps silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <kiv/KivMessageSink.h>

#include "CliTerminal.h"
#include "CliTrace.h"

namespace kivcli {

// "waiting for station 2… 3 s" ("..." outside UTF-8 locales).
std::string WaitingText(unsigned station, int seconds, bool utf8);

// Counts the station's bytes as the frame trace hands them over: whole frames
// (a short acknowledgement, an SD1 or SD2 frame with its end delimiter) and
// bytes that start none (noise), and keeps the time since the master spoke
// without an answer. Thread-safe: the library feeds it on its worker thread.
class LineWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineWatch(bool crcMode) : master_(crcMode), station_(crcMode) {}

  void OnBytes(bool fromMaster, const uint8_t* bytes, size_t count, Clock::time_point now);

  // What the station sent so far; bytes still held back count as what they are.
  uint64_t StationFrames();
  uint64_t NoiseBytes();
  // How long the station has been silent since the master spoke to it last
  // without an answer; zero while it is not awaited.
  Clock::duration SilentFor(Clock::time_point now) const;
  // The shortest time from the master's last bytes to the station's first
  // answer byte: the round trip of the line (zero before any answer).
  Clock::duration FastestAnswer() const;

 private:
  void FlushStationLocked();

  mutable std::mutex mutex_;
  FrameAssembler master_;
  FrameAssembler station_;
  uint64_t frames_ = 0;
  uint64_t noise_ = 0;
  bool awaited_ = false;
  Clock::time_point awaitedSince_{};
  bool answerDue_ = false;
  Clock::time_point masterSpoke_{};
  Clock::duration fastest_{};
};

// The message sink of a one-off command: hands every pass to the tool's
// progress sink, and on a terminal, once the station has been silent for a
// second, shows "waiting for station N… S s" on standard error until it
// speaks or the line is erased.
class WaitingLineSink : public CKivMessageSink {
 public:
  WaitingLineSink(CKivMessageSink* inner, const LineWatch* watch, unsigned station, bool utf8,
                  std::FILE* out);

  void HandleMessage(const KivHostMessage& message) override;
  // Removes the line (any thread).
  void Erase();

 private:
  void EraseLocked();

  CKivMessageSink* inner_;
  const LineWatch* watch_;
  unsigned station_;
  bool utf8_;
  std::FILE* out_;
  std::mutex mutex_;
  size_t shownLength_ = 0;  // 0: not shown
  int shownSeconds_ = -1;
};

}  // namespace kivcli
