/*
 * Ties one manager to one line and turns its results into outcomes. Open sets the notice handler,
 * applies the options, chooses the port, gives the manager its configuration and sink, and then
 * connects; the library calls back into OnNotice and OnFrame with the session as context. The
 * waiting line and the choice of the frame hook have to be settled before Open, which reads them.
 * Close takes the hooks off again and also runs from the destructor.
 */
#include "CliSession.h"

#include <kiv/KivFrameTrace.h>
#include <kiv/KivPlatform.h>

#include <chrono>

#include "CliNetwork.h"
#include "CliSystem.h"

namespace kivcli {

namespace {
// The port number the tool gives a device path (or the embedded station).
constexpr int kMappedPort = 0;
}  // namespace

// sink_ takes the address of manager_, which is declared before it and so is built first and
// destroyed later. The CRC counts for the watch only in modem mode.
Session::Session(const LineOptions& line)
    : line_(line),
      sink_(&manager_, !line.json && StandardErrorIsTerminal(), stderr),
      watch_(line.modem && line.crc) {}

Session::~Session() {
  Close();
}

// The text is stored even when nothing is printed, because Open uses it as the note of a failed
// connection.
void Session::OnNotice(void* context, const char* caption, const char* text) {
  auto* session = static_cast<Session*>(context);
  const std::string heading = caption != nullptr ? caption : "";
  session->noticeText_ = text != nullptr ? text : "";
  session->notice_ = heading + ": " + session->noticeText_;
  // A notice of the open is told once, in the tool's explanation of the
  // failure; the port's notice of a later reopen in the tool's own words.
  if (session->line_.json || session->opening_) return;
  session->EraseWaitingLine();
  if (heading.rfind("Error COM-Port", 0) == 0) {
    std::fprintf(stderr, "kiv: cannot open %s again: %s\n", session->device_.c_str(),
                 session->noticeText_.c_str());
  } else {
    std::fprintf(stderr, "kiv: %s\n", session->notice_.c_str());
  }
}

void Session::OnFrame(void* context, int fromMaster, const uint8_t* bytes, uint32_t count) {
  auto* session = static_cast<Session*>(context);
  session->watch_.OnBytes(fromMaster != 0, bytes, count, LineWatch::Clock::now());
  if (session->tracer_) session->tracer_->OnBytes(fromMaster != 0, bytes, count);
  // An upload's size is not known ahead: the progress counts what arrives.
  if (fromMaster == 0) session->sink_.CountBytes(bytes, count);
}

bool Session::Open(Outcome* outcome, std::string* error) {
  // Registered first, so that notices from the steps below reach this session; after an early
  // return Close removes it.
  KivSetNoticeHandler(&Session::OnNotice, this);

  ConfigData config;
  if (!ApplyLineOptions(line_, &config, error)) return false;
  // The slot keeps lines apart: slot 2 maps its device to port number 0 + 2 = 2. A negative
  // ComPortNumber below means that the device has to be mapped this way.
  const int mappedPort = kMappedPort + line_.portSlot;
  int portNumber = mappedPort;
  if (line_.port.empty()) {
    device_ = station_.Start(line_, error);
    if (device_.empty()) return false;
    KivMapComPort(mappedPort, device_.c_str());
  } else {
    device_ = line_.port;
    const int com = ComPortNumber(line_.port);
    if (com >= 0) {
      portNumber = com;
    } else {
      KivMapComPort(mappedPort, line_.port.c_str());
    }
  }
  config.comConfig->portNumber = portNumber;
  if (line_.independent && !manager_.SetIndependent(true)) {
    *error = "the manager cannot be made independent";
    return false;
  }
  if (manager_.SetConfigData(&config) != 0) {
    *outcome = ManagerOutcome(kiv::kResultFailed);
    return true;
  }

  if (line_.trace) {
    // On a terminal every row keeps to its width; piped, rows are whole.
    const int columns = StandardErrorIsTerminal() ? StandardErrorColumns() : 0;
    tracer_ = std::make_unique<FrameTracer>(
        line_.modem && line_.crc,
        [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); },
        static_cast<size_t>(columns > 0 ? columns : 0));
  }
  // The hook and the sink are in place before EstablishConnection, so frames of the opening are
  // seen too.
  if (frameHook_) KivSetFrameTrace(&Session::OnFrame, this);
  if (waiting_) {
    manager_.SetMessageSink(waiting_.get());
  } else {
    manager_.SetMessageSink(&sink_);
  }
  opening_ = true;
  const auto began = std::chrono::steady_clock::now();
  const int result = manager_.EstablishConnection();
  openMs_ =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  opening_ = false;
  portNumber_ = portNumber;
  open_ = result == 0;
  *outcome = ManagerOutcome(result);
  if (!open_ && result == kiv::kResultFailed && outcome->code == 0) outcome->note = noticeText_;
  return true;
}

void Session::ShowWaitingLine(bool utf8) {
  if (line_.json || !StandardErrorIsTerminal()) return;
  waiting_ = std::make_unique<WaitingLineSink>(&sink_, &watch_, line_.station, utf8, stderr);
}

void Session::EraseWaitingLine() {
  if (waiting_) waiting_->Erase();
}

void Session::Close() {
  EraseWaitingLine();
  // The connection ends while the hook and the tracer are still attached, so its last frames can
  // be traced. The tracer is flushed after the hook is gone, and the embedded station stops last
  // because it is the other end of the line.
  if (open_) {
    manager_.EndConnection();
    open_ = false;
  }
  if (frameHook_) KivSetFrameTrace(nullptr, nullptr);
  if (tracer_) {
    tracer_->Flush();
    tracer_.reset();
  }
  manager_.SetMessageSink(nullptr);
  KivSetNoticeHandler(nullptr, nullptr);
  station_.Stop();
}

double Session::RoundTripMs() {
  const auto fastest = watch_.FastestAnswer();
  if (fastest > LineWatch::Clock::duration::zero()) {
    return std::chrono::duration<double, std::milli>(fastest).count();
  }
  return IsNetworkPort(line_.port) ? openMs_ : 0;
}

Outcome Session::JobOutcome(int result, const JobData& job) {
  Outcome outcome;
  outcome.result = result;
  if (result == kiv::kResultRefused) {
    outcome.errorClass = job.errorClass;
    outcome.errorCode = job.errorCode;
  } else if (result != kiv::kResultOk) {
    // A job without a status of its own falls back to the manager's last error.
    outcome.code = job.status != 0 ? job.status : manager_.GetLastKivError();
  }
  return outcome;
}

Outcome Session::ManagerOutcome(int result) {
  Outcome outcome;
  outcome.result = result;
  if (result != kiv::kResultOk) outcome.code = manager_.GetLastKivError();
  return outcome;
}

}  // namespace kivcli
