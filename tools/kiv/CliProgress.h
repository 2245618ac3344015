// The progress line of long transfers and the message sink that draws it while
// a call waits; the sink also passes a Ctrl-C on to the running job.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <kiv/KivMessageSink.h>
#include "CliTransferMeter.h"

class CKivManager;

namespace kivcli {

// "[##########----------]  50%" with `width` cells; percent is clamped to 0..100.
std::string ProgressBar(int percent, int width);

// "512 B", "1.5 KiB", "2.0 MiB".
std::string FormatBytes(uint64_t bytes);

// The figures after the bar: "1.0 KiB / 2.0 KiB  3.4 KiB/s  0:01 left". total
// 0: unknown, then estimated from the percentage ("~"); elapsed in seconds.
std::string ProgressFigures(uint64_t done, uint64_t total, int percent, double elapsed);

// The whole progress line within `columns` (0: 80) less one, so that the
// terminal never wraps it: the bar narrows to 10 cells, then the label is cut.
std::string ProgressLine(const std::string& label, int percent, const std::string& figures,
                         size_t columns);

// True when standard error is a terminal.
bool StandardErrorIsTerminal();

class ProgressSink : public CKivMessageSink {
 public:
  // draw: show the line on `out` (a terminal).
  ProgressSink(CKivManager* manager, bool draw, std::FILE* out);

  // Called once per pass of the waiting call: terminates the job after an
  // interrupt (again on every pass, until it ends) and redraws the line when
  // the percentage changed.
  void HandleMessage(const KivHostMessage& message) override;
  // Draws the line for the transfer that follows; totalBytes 0 when unknown.
  void Begin(const std::string& label, uint64_t totalBytes = 0);
  // Bytes of the transfer seen on the line from the station (any thread);
  // an upload's announced length and segment bytes are read off them.
  void CountBytes(const uint8_t* bytes, uint64_t count);
  // Removes the line from the terminal (it stays, finished, after an interrupt).
  void End();
  // The first Ctrl-C (watcher thread): finishes a drawn line and tells at once
  // that the job is being terminated.
  void Interrupt();
  bool Drawing() const { return draw_; }
  // How far the last transfer came: the bytes done and the total (0 when
  // unknown), as the line showed or would have shown them; kept after End.
  void Figures(uint64_t* done, uint64_t* total);

 private:
  void DrawLocked();
  void FiguresLocked(int percent, uint64_t* done, uint64_t* total) const;

  CKivManager* manager_;
  bool draw_;
  std::FILE* out_;
  std::mutex mutex_;
  bool active_ = false;
  bool drawn_ = false;
  bool interrupted_ = false;
  int shown_ = -1;
  uint64_t total_ = 0;
  uint64_t counted_ = 0;
  std::string label_;
  TransferMeter meter_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kivcli
