#include "CliProgress.h"

#include "CliInterrupt.h"
#include <kiv/KivManager.h>

namespace kivcli {

std::string ProgressBar(int percent, int width) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  const int filled = percent * width / 100;
  std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
  std::string number = std::to_string(percent);
  return bar + std::string(3 - number.size(), ' ') + number + "%";
}

ProgressSink::ProgressSink(CKivManager* manager, bool draw, std::FILE* out)
    : manager_(manager), draw_(draw), out_(out) {}

void ProgressSink::HandleMessage(const KivHostMessage&) {
  // The worker drops a terminate request made while it is between jobs, so
  // the request is repeated until the job has ended.
  if (InterruptWatch::Interrupted()) manager_->TerminateJob();
  if (!active_ || !draw_) return;
  const int percent = manager_->GetFileProgress();
  if (percent == shown_) return;
  shown_ = percent;
  std::fprintf(out_, "\r%s %s", label_.c_str(), ProgressBar(percent, 30).c_str());
  std::fflush(out_);
}

void ProgressSink::Begin(const std::string& label) {
  active_ = true;
  shown_ = -1;
  label_ = label;
}

void ProgressSink::End() {
  if (active_ && draw_ && shown_ >= 0) {
    std::fprintf(out_, "\r%*s\r", static_cast<int>(label_.size()) + 40, "");
    std::fflush(out_);
  }
  active_ = false;
}

}  // namespace kivcli
