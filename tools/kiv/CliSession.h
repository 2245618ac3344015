// One run of the tool against one line: the manager, configured from the
// command line; the embedded station when no --port was given; the frame
// trace; the message sink with the progress bar and the Ctrl-C path.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <kiv/KivManager.h>
#include "CliEmbeddedStation.h"
#include "CliLineWatch.h"
#include "CliOptions.h"
#include "CliProgress.h"
#include "CliReport.h"
#include "CliTrace.h"

namespace kivcli {

class Session {
 public:
  explicit Session(const LineOptions& line);
  ~Session();  // closes the line, removes the hooks
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the embedded station when no port was given, configures the
  // manager and opens the line. False with a reason in *error when the line
  // could not even be tried (bad configuration, no pseudo-terminal); else the
  // outcome of EstablishConnection in *outcome.
  bool Open(Outcome* outcome, std::string* error);
  // Closes the line and stops the embedded station.
  void Close();
  // Before Open: on a terminal, show "waiting for station N…" while the
  // station keeps silent for more than a second (one-off commands).
  void ShowWaitingLine(bool utf8);
  // Removes that line (any thread).
  void EraseWaitingLine();
  // Before Open: whether the session takes the frame trace hook (it does by
  // default: the trace, the waiting line, the silence hint and an upload's
  // progress need it). The hook is one per process and the session that
  // has it sees every line's frames as its own: with several lines open at
  // once, none may take it.
  void TakeFrameHook(bool take) { frameHook_ = take; }

  CKivManager& Manager() { return manager_; }
  ProgressSink& Progress() { return sink_; }
  uint8_t Master() const { return static_cast<uint8_t>(line_.master); }
  uint8_t Station() const { return static_cast<uint8_t>(line_.station); }
  bool Embedded() const { return line_.port.empty(); }
  // The device the library opened (the embedded station's pseudo-terminal).
  const std::string& Device() const { return device_; }
  // The port number the line was opened with.
  int PortNumber() const { return portNumber_; }
  // The notice the library showed last (e.g. a port that cannot be opened).
  const std::string& LastNotice() const { return notice_; }
  // What the station sent while the session ran.
  LineWatch& Watch() { return watch_; }
  // The line's round trip in ms as measured: the fastest answer seen (with
  // the frame hook), else for a network port the time the connection took
  // to open; 0 when nothing was measured.
  double RoundTripMs();
  // The rules the master broke, as the embedded station saw them.
  std::vector<std::string> StationViolations() const { return station_.Violations(); }

  // The outcome of a job operation that took `job`: its result class with the
  // job's code, or the manager's own when the call was refused.
  Outcome JobOutcome(int result, const JobData& job);
  // The outcome of a call that reports through the manager's last error only.
  Outcome ManagerOutcome(int result);

 private:
  static void OnNotice(void* context, const char* caption, const char* text);
  static void OnFrame(void* context, int fromMaster, const uint8_t* bytes, uint32_t count);

  LineOptions line_;
  CKivManager manager_;
  ProgressSink sink_;
  EmbeddedStation station_;
  std::unique_ptr<FrameTracer> tracer_;
  LineWatch watch_;
  std::unique_ptr<WaitingLineSink> waiting_;
  std::string device_;
  std::string notice_;
  std::string noticeText_;  // its text alone: the system's text of a failed open
  bool open_ = false;
  bool frameHook_ = true;
  bool opening_ = false;  // notices of EstablishConnection are not printed
  int portNumber_ = 0;
  double openMs_ = 0;  // how long EstablishConnection took
};

}  // namespace kivcli
