// The progress bar of long transfers and the message sink that draws it while
// a call waits; the sink also passes a Ctrl-C on to the running job.
#pragma once

#include <cstdio>
#include <string>

#include <kiv/KivMessageSink.h>

class CKivManager;

namespace kivcli {

// "[##########----------]  50%" with `width` cells; percent is clamped to 0..100.
std::string ProgressBar(int percent, int width);

// True when standard error is a terminal.
bool StandardErrorIsTerminal();

class ProgressSink : public CKivMessageSink {
 public:
  // draw: show the bar on `out` (a terminal).
  ProgressSink(CKivManager* manager, bool draw, std::FILE* out);

  // Called once per pass of the waiting call: terminates the job after an
  // interrupt (again on every pass, until it ends) and redraws the bar when the
  // percentage changed.
  void HandleMessage(const KivHostMessage& message) override;
  // Draws the bar for the transfers that follow.
  void Begin(const std::string& label);
  // Removes the bar from the terminal.
  void End();

 private:
  CKivManager* manager_;
  bool draw_;
  std::FILE* out_;
  bool active_ = false;
  int shown_ = -1;
  std::string label_;
};

}  // namespace kivcli
