/*
 * Formats and draws the progress line of a transfer. Begin resets the state, HandleMessage redraws
 * when the manager's percentage changes, CountBytes adds bytes from other threads, and End wipes
 * the line. A mutex guards the state these calls share. After Interrupt the sink draws nothing
 * more, while HandleMessage keeps asking the manager to terminate the job.
 */
#include "CliProgress.h"

#include <kiv/KivManager.h>

#include "CliInterrupt.h"

namespace kivcli {

std::string ProgressBar(int percent, int width) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // Rounds down, so the bar is full only at 100: 99 percent of 30 cells fills 29.
  const int filled = percent * width / 100;
  std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
  std::string number = std::to_string(percent);
  // Clamping leaves at most three digits, so the padding cannot become negative.
  return bar + std::string(3 - number.size(), ' ') + number + "%";
}

std::string FormatBytes(uint64_t bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024 * 1024) {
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
    // With 2048 bytes done at 25 percent the total is taken as 8192. If that took 2 s, the rate is
    // 1024 B/s and 0:06 is left.
    total = done * 100 / static_cast<uint64_t>(percent);
    totalText = "~" + FormatBytes(total);
  } else {
    totalText = "?";
  }
  std::string line = FormatBytes(done) + " / " + totalText;
  if (elapsed <= 0.0 || done == 0) return line;
  const double rate = done / elapsed;
  line += "  " + FormatBytes(static_cast<uint64_t>(rate)) + "/s";
  // A total below done would wrap around in the unsigned subtraction, so the time left is omitted.
  if (total >= done && total != 0) {
    const auto left = static_cast<unsigned long long>((total - done) / rate + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "  %llu:%02llu left", left / 60, left % 60);
    line += text;
  }
  return line;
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
  // shown_ starts at -1, so a first reading of 0 percent is drawn too.
  if (percent == shown_) return;
  shown_ = percent;
  DrawLocked();
}

// The caller must hold mutex_. A known total gives the bytes done from the percentage; otherwise
// the counted bytes are shown.
void ProgressSink::DrawLocked() {
  const int percent = shown_ < 0 ? 0 : shown_;
  uint64_t done = counted_;
  if (total_ != 0) done = total_ * static_cast<uint64_t>(percent) / 100;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Pads over what a longer line before left; \033[K would need a terminal
  // that knows it.
  std::fprintf(out_, "\r%s %s  %-40s", label_.c_str(), ProgressBar(percent, 30).c_str(),
               ProgressFigures(done, total_, percent, elapsed).c_str());
  std::fflush(out_);
  drawn_ = true;
}

void ProgressSink::Begin(const std::string& label, uint64_t totalBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  active_ = true;
  drawn_ = false;
  shown_ = -1;
  total_ = totalBytes;
  counted_ = 0;
  label_ = label;
  start_ = std::chrono::steady_clock::now();
}

void ProgressSink::CountBytes(uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_) counted_ += count;
}

void ProgressSink::End() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (active_ && drawn_ && !interrupted_) {
    // 80 cells cover what follows the label: a space, 37 for the bar, two spaces and 40 for the
    // padded figures.
    std::fprintf(out_, "\r%*s\r", static_cast<int>(label_.size()) + 80, "");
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
  std::fprintf(out_, "%skiv: terminating…\n", drawn_ ? "\n" : "");
  std::fflush(out_);
}

}  // namespace kivcli
