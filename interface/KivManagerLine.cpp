// CKivManager: opening, closing and resetting the serial line.
#include <mutex>
#include <string>

#include "Deadline.h"
#include "JobRunner.h"
#include "KivManager.h"
#include "KivManagerInternal.h"
#include "Notice.h"
#include "OpenCancel.h"
#include "Telegram.h"

namespace {

// The worker is given this long to leave its loop before a running job is
// asked to end.
constexpr uint32_t kExitPauseMs = 1000;

}  // namespace

int CKivManager::EstablishConnection() {
  openError_ = 0;
  return kiv::manager::Guarded(&lastError_, [&]() -> int {
    // A frame-trace handler inside a running job: the line is in use by it.
    if (runner_ != nullptr && runner_->OnWorkerThread()) {
      lastError_ = kiv::kErrWorkerThread;
      return kiv::kResultFailed;
    }
    const std::lock_guard<std::recursive_mutex> line(lineMutex_);
    // Only a manager whose construction failed is locked out; a refused or
    // failed call before does not keep the line closed.
    if (!Usable()) {
      lastError_ = kiv::kErrAllocation;
      return kiv::kResultFailed;
    }
    if (connected_) {
      lastError_ = kiv::kErrAlreadyConnected;
      return kiv::kResultFailed;
    }
    const ComConfigData* com = config_->comConfig;
    if (!kiv::manager::ValidLineSettings(com->portNumber, com->baudRateIndex, com->stopBitsIndex,
                                         com->byteSizeIndex, com->parityIndex)) {
      lastError_ = kiv::kErrInvalidArgument;
      return kiv::kResultFailed;
    }
    // A port left open by a failed attempt is closed before it is opened anew.
    ClosePort();

    const std::string name = kiv::manager::PortName(com->portNumber);
    kiv::platform::SystemError error = 0;
    // A network port connects within modemConnectTimeout (0: no limit).
    kiv::platform::OpenOptions options;
    const int32_t connectMs = config_->timing->modemConnectTimeout;
    options.connectTimeoutMs =
        connectMs > 0 ? static_cast<uint32_t>(connectMs) : kiv::platform::kInfinite;
    options.cancel = openCancel_;
    // A line reset cleared the cancels when it began: one made since (the
    // host's TerminateJob) ends its reopen.
    if (openCancel_ != nullptr && !resetting_) openCancel_->Reset();
    comPort_ = kiv::platform::SerialPort::Open(name.c_str(), options, &error);
    openError_ = comPort_ == nullptr ? error : 0;
    if (comPort_ == nullptr) {
      const char* protocol = kiv::KivErrorText(kiv::NetPortErrorCode(error));
      kiv::platform::ShowNotice(
          "Error COM-Port: Create()",
          protocol != nullptr ? protocol : kiv::platform::SystemErrorText(error).c_str());
      return kiv::kResultFailed;
    }
    runner_->SetComPort(comPort_);

    kiv::platform::LineSettings settings;
    error = comPort_->GetSettings(&settings);
    if (error == 0) {
      kiv::manager::FillLineSettings(com->baudRateIndex, com->stopBitsIndex, com->byteSizeIndex,
                                     com->parityIndex, &settings);
      error = comPort_->ApplySettings(settings);
    }
    if (error != 0) {
      lastError_ = error;
      return kiv::kResultSystem;
    }

    const bool modem = com->modem;
    if (modem) {
      const int result = InitModemConnection();
      if (result != 0) return result;
    }

    runner_->SetModemState(modem);
    // Without a worker every job call would wait for ever: a line whose worker
    // cannot start is not opened.
    int started = runner_->StartRunner();
    if (started == 0) started = runner_->ResumeRunner();
    if (started != 0) {
      lastError_ =
          started == kiv::kResultSystem ? runner_->ThreadError() : runner_->GetLastKivError();
      runner_->ExitRunner();
      runner_->WaitForExit(kiv::platform::kInfinite);
      if (modem) CloseModemConnection();
      ClosePort();
      return started;
    }
    connected_ = 1;
    lastError_ = 0;
    return kiv::kResultOk;
  });
}

int CKivManager::EndConnection() {
  return kiv::manager::Guarded(&lastError_, [&]() -> int {
    // On the worker thread (a frame-trace handler) the worker cannot be waited
    // for, and the port must not go away under the service that runs.
    if (runner_ != nullptr && runner_->OnWorkerThread()) {
      lastError_ = kiv::kErrWorkerThread;
      return kiv::kResultFailed;
    }
    // An open under way on another thread (a network port connecting) holds
    // the line's lock: it ends at once, and so does one that begins before
    // this call has the lock (a hold outlasts the open's Reset).
    struct Held {
      kiv::platform::OpenCancel* cancel;
      explicit Held(kiv::platform::OpenCancel* c) : cancel(c) {
        if (cancel != nullptr) cancel->Hold();
      }
      ~Held() {
        if (cancel != nullptr) cancel->Release();
      }
      void Release() {
        if (cancel != nullptr) cancel->Release();
        cancel = nullptr;
      }
    } held(openCancel_);
    const std::lock_guard<std::recursive_mutex> line(lineMutex_);
    // The port's waits without a time limit end by the hold as well: it lasts
    // until the worker has left.
    if (!connected_) {
      lastError_ = kiv::kErrNotConnected;
      ClosePort();
      return kiv::kResultFailed;
    }
    if (runner_ != nullptr) {
      runner_->SetGiveBackOnExit(true);
      runner_->ExitRunner();
      // The port must not go away under a running job: wait for the worker to
      // leave its loop. A job still running after the pause is asked to end
      // (it goes back to the to-do list all the same), which its service does
      // at its next check.
      if (!runner_->WaitForExit(kExitPauseMs)) {
        TerminateJob();
        runner_->WaitForExit(kiv::platform::kInfinite);
      }
    }
    held.Release();
    if (config_->comConfig->modem) CloseModemConnection();
    ClosePort();
    connected_ = 0;
    lastError_ = 0;
    return kiv::kResultOk;
  });
}

int CKivManager::SetComConfig(int portNumber, int baudRateIndex, int stopBitsIndex,
                              int byteSizeIndex, int parityIndex, bool modem) {
  int result = kiv::kResultOk;
  if (runner_ != nullptr && runner_->OnWorkerThread()) {
    lastError_ = kiv::kErrWorkerThread;
    result = kiv::kResultFailed;
  } else if (config_ == nullptr) {  // construction failed
    lastError_ = kiv::kErrAllocation;
    result = kiv::kResultFailed;
  } else {
    result = kiv::manager::Guarded(&lastError_, [&]() -> int {
      const std::lock_guard<std::recursive_mutex> line(lineMutex_);
      const ComConfigData* com = config_->comConfig;
      const LineIndices before{com->portNumber,    com->baudRateIndex, com->stopBitsIndex,
                               com->byteSizeIndex, com->parityIndex,   com->modem};
      const bool wasOpen = connected_ != 0;
      // A closed line stays closed (EndConnection leaves 1283); an open one is
      // reopened with the new settings.
      EndConnection();
      StoreLineIndices(
          {portNumber, baudRateIndex, stopBitsIndex, byteSizeIndex, parityIndex, modem});
      int reopened = kiv::kResultOk;
      if (wasOpen) reopened = EstablishConnection();
      if (reopened != kiv::kResultOk) {
        // Closed, with the settings it had (a port a failed attempt left open
        // is closed too); the reopen's cause is kept.
        const uint32_t cause = lastError_ != 0 ? lastError_.load() : kiv::kErrReopenFailed;
        ClosePort();
        StoreLineIndices(before);
        lastError_ = cause;
      }
      return reopened;
    });
  }
  return result;
}

void CKivManager::StoreLineIndices(const LineIndices& settings) {
  ComConfigData* com = config_->comConfig;
  com->portNumber = settings.portNumber;
  com->baudRateIndex = settings.baudRateIndex;
  com->stopBitsIndex = settings.stopBitsIndex;
  com->byteSizeIndex = settings.byteSizeIndex;
  com->parityIndex = settings.parityIndex;
  com->modem = settings.modem;
  // Hands the record to the runner and the lists once more.
  SetConfigData(config_);
}

uint32_t CKivManager::GetOpenError() const {
  return openError_;
}

int CKivManager::KivCancelIo() {
  struct Resetting {
    CKivManager& manager;
    ~Resetting() { manager.resetting_ = false; }
  };
  try {
    const std::lock_guard<std::recursive_mutex> line(lineMutex_);
    // Only a line that is open comes back: a host that closed it meanwhile
    // (from its message sink) keeps it closed, and a manager that is being
    // destroyed closes it itself.
    if (!connected_ || destroying_) return kiv::kResultOk;
    abandonReset_ = false;
    // The cancels of the job are cleared before the reset is told: a
    // TerminateJob that sees it under way cancels its reopen, never lost.
    if (openCancel_ != nullptr) openCancel_->Reset();
    resetting_ = true;
    const Resetting scope{*this};
    // A line that cannot be opened again stays closed (later calls: 1283);
    // the last error names the reopen. (Wine, for one, cannot set parity
    // again on a pseudo-terminal it configured before.)
    if (EndConnection() == kiv::kResultOk && EstablishConnection() != kiv::kResultOk)
      lastError_ = kiv::kErrReopenFailed;
    return kiv::kResultOk;
  } catch (...) {
    return kiv::kResultFailed;
  }
}

void CKivManager::ClosePort() {
  if (comPort_ == nullptr) return;
  if (runner_ != nullptr) runner_->SetComPort(nullptr);
  delete comPort_;
  comPort_ = nullptr;
}
