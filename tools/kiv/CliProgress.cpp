/*
 * Draws the one-line progress display of a transfer and keeps the figures behind it. Begin resets
 * the state, CountBytes takes in bytes from the line, HandleMessage redraws when the percentage
 * moves, and End wipes the line; Interrupt ends the drawing and leaves the line standing. The
 * calls may come from different threads, so mutex_ guards the changing state, and the methods
 * ending in Locked expect their caller to hold it. The free functions only build text and share no
 * state.
 */
#include "CliProgress.h"

#include <algorithm>

#include <kiv/KivManager.h>

#include "CliInterrupt.h"
#include "CliSystem.h"
#include "CliTerminal.h"

namespace kivcli {

std::string ProgressBar(int percent, int width) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // Rounds down, so the bar is full only at 100: 99 percent of 10 cells fills 9. The clamping
  // above keeps both cell counts from going negative and the number within the three places padded
  // below.
  const int filled = percent * width / 100;
  std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
  std::string number = std::to_string(percent);
  return bar + std::string(3 - number.size(), ' ') + number + "%";
}

std::string FormatBytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    // The unit is chosen before rounding, so 1048575 bytes print as "1024.0 KiB".
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  }
  return text;
}

std::string ProgressFigures(uint64_t done, uint64_t total, int percent, double elapsed) {
  std::string totalText;
  if (total != 0) {
    totalText = FormatBytes(total);
  } else if (percent > 0) {
    // 512 bytes at 25 percent give an estimate of 2048, shown as "~2.0 KiB". The estimate replaces
    // total and so also serves the time left below.
    total = done * 100 / static_cast<uint64_t>(percent);
    totalText = "~" + FormatBytes(total);
  } else {
    totalText = "?";
  }
  std::string line = FormatBytes(done) + " / " + totalText;
  if (elapsed <= 0.0 || done == 0) return line;
  const double rate = done / elapsed;
  line += "  " + FormatBytes(static_cast<uint64_t>(rate)) + "/s";
  // The subtraction is unsigned and would wrap if more bytes were done than the total. With 1024
  // of 2048 bytes after 2 seconds, the rate is 512 and "0:02 left" is shown.
  if (total >= done && total != 0) {
    const auto left = static_cast<unsigned long long>((total - done) / rate + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "  %llu:%02llu left", left / 60, left % 60);
    line += text;
  }
  return line;
}

std::string ProgressLine(const std::string& label, int percent, const std::string& figures,
                         size_t columns) {
  constexpr size_t kWidest = 30, kNarrowest = 10;
  const size_t room = (columns == 0 ? 80 : columns) - 1;
  // label, space, "[" bar "] 100%", two spaces, figures; the figures' room
  // is kept steady so that the bar does not jump as they change.
  constexpr size_t kFiguresRoom = 38;
  const size_t fixed = 1 + 7 + 2 + std::max(figures.size(), kFiguresRoom);
  size_t bar = kWidest;
  // With 80 columns and a label of 10, room is 79 and fixed is 48, so the bar gets 21 cells
  // instead of 30. The comparisons before the subtractions keep the unsigned values from wrapping.
  if (label.size() + fixed + bar > room) {
    const size_t left = room > label.size() + fixed ? room - label.size() - fixed : 0;
    bar = left < kNarrowest ? kNarrowest : left;
  }
  std::string head = label;
  if (head.size() + fixed + bar > room) {
    const size_t keep = room > fixed + bar ? room - fixed - bar : 0;
    head = head.substr(0, keep);
  }
  std::string line = head + " " + ProgressBar(percent, static_cast<int>(bar)) + "  " + figures;
  // On a very narrow terminal even the smallest bar without a label is too long, so the end is
  // cut.
  if (line.size() > room) line.resize(room);
  // Padded over what a longer line before left; \033[K would need a
  // terminal that knows it.
  return line + std::string(room - line.size(), ' ');
}

ProgressSink::ProgressSink(CKivManager* manager, bool draw, std::FILE* out)
    : manager_(manager), draw_(draw), out_(out) {}

void ProgressSink::HandleMessage(const KivHostMessage&) {
  // The worker drops a terminate request made while it is between jobs, so
  // the request is repeated until the job has ended.
  if (InterruptWatch::Interrupted()) manager_->TerminateJob();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_ || !draw_ || interrupted_) return;
  const int percent = manager_->GetFileProgress();
  if (percent == shown_) return;
  shown_ = percent;
  DrawLocked();
}

void ProgressSink::FiguresLocked(int percent, uint64_t* done, uint64_t* total) const {
  *total = total_;
  *done = counted_;
  // A total given to Begin wins over the announced one. For the bytes done, segment data come
  // first, then the percentage of a known total (25 percent of 2000 is 500), and last the raw
  // count.
  if (*total == 0 && meter_.Announced()) *total = meter_.AnnouncedLength();
  if (meter_.SawSegment()) {
    *done = meter_.Received();
  } else if (*total != 0) {
    *done = *total * static_cast<uint64_t>(percent) / 100;
  }
}

void ProgressSink::Figures(uint64_t* done, uint64_t* total) {
  const int progress = manager_->GetFileProgress();
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses the larger of the current and the last drawn percentage, so the result does not fall
  // behind the line. End leaves these values alone, which is why they can still be asked for
  // afterwards.
  FiguresLocked(std::max(progress, shown_ < 0 ? 0 : shown_), done, total);
  // Bytes of no segment (acknowledgements, a begin answer) are no data.
  if (!meter_.SawSegment() && *total == 0) *done = 0;
}

void ProgressSink::DrawLocked() {
  const int percent = shown_ < 0 ? 0 : shown_;
  uint64_t total = 0;
  uint64_t done = 0;
  FiguresLocked(percent, &done, &total);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::string line =
      ProgressLine(label_, percent, ProgressFigures(done, total, percent, elapsed),
                   static_cast<size_t>(StandardErrorColumns()));
  // The carriage return lets the next drawing overwrite this one; without a newline the text needs
  // the flush to appear.
  std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
  drawn_ = true;
}

void ProgressSink::Begin(const std::string& label, uint64_t totalBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = true;
  drawn_ = false;
  // No real percentage equals -1, so the next HandleMessage draws even at 0. interrupted_ is not
  // reset: after an interrupt, later transfers draw nothing.
  shown_ = -1;
  total_ = totalBytes;
  counted_ = 0;
  meter_.Reset();
  label_ = label;
  start_ = std::chrono::steady_clock::now();
}

void ProgressSink::CountBytes(const uint8_t* bytes, uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bytes outside a transfer are dropped, which keeps the last figures intact after End.
  if (!active_) return;
  counted_ += count;
  meter_.Feed(bytes, static_cast<size_t>(count));
}

void ProgressSink::End() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_ && drawn_ && !interrupted_) {
    const int columns = StandardErrorColumns();
    // Overwrites with blanks one column short of the width, as ProgressLine does, so the terminal
    // does not wrap.
    std::fprintf(out_, "\r%*s\r", (columns > 0 ? columns : 80) - 1, "");
    std::fflush(out_);
  }
  active_ = false;
  drawn_ = false;
}

void ProgressSink::Interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (interrupted_) return;
  interrupted_ = true;
  // The line stays as it was drawn last; the message goes below it.
  std::fprintf(out_, "%skiv: terminating%s\n", drawn_ ? "\n" : "", Ellipsis(OutputIsUtf8()));
  std::fflush(out_);
}

}  // namespace kivcli
