// Test access to CKivManager and the pieces its tests share: a pseudo-terminal
// for the line, a notice recorder and a manager with small timing values.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "JobList.h"
#include "JobRunner.h"
#include "KivManager.h"
#include "Mutex.h"
#include "Notice.h"
#include "PtyPair.h"

struct KivManagerPrivate {
  static CJobRunner* Runner(CKivManager& m) { return m.runner_; }
  static CJobList* Todo(CKivManager& m) { return m.todoList_; }
  static CJobList* Done(CKivManager& m) { return m.doneList_; }
  static CMutex* TodoMutex(CKivManager& m) { return m.todoMutex_; }
  static uint8_t DownloadType(CKivManager& m) { return m.downloadType_; }
  static bool Connected(CKivManager& m) { return m.connected_ != 0; }
  static uint32_t PackErrors(CKivManager& m, int result, JobData* data) {
    return m.PackErrors(result, data);
  }
  static int InitModem(CKivManager& m) { return m.InitModemConnection(); }
  static int CloseModem(CKivManager& m) { return m.CloseModemConnection(); }
};

namespace kivtest {

// The manager opens the slave of the pair.
using Pty = PtyPair;

// Records the notices shown while it lives.
class NoticeRecorder {
 public:
  NoticeRecorder() { KivSetNoticeHandler(&NoticeRecorder::Handle, this); }
  ~NoticeRecorder() { KivSetNoticeHandler(nullptr, nullptr); }
  NoticeRecorder(const NoticeRecorder&) = delete;
  NoticeRecorder& operator=(const NoticeRecorder&) = delete;

  std::vector<std::pair<std::string, std::string>> Notices() const {
    std::lock_guard<std::mutex> lock(guard_);
    return notices_;
  }

 private:
  static void Handle(void* context, const char* caption, const char* text) {
    auto* self = static_cast<NoticeRecorder*>(context);
    std::lock_guard<std::mutex> lock(self->guard_);
    self->notices_.emplace_back(caption, text);
  }
  mutable std::mutex guard_;
  std::vector<std::pair<std::string, std::string>> notices_;
};

// Small timing values, so that idle passes and lock waits stay short.
inline void UseFastTiming(CKivManager& manager) {
  ConfigData* config = nullptr;
  manager.GetPointerToConfigData(&config);
  config->timing->idleSleep = 5;
  config->timing->lockTimeout = 200;
}

// Maps COM<port+1> to the pty and selects it, without parity: a
// pseudo-terminal has none, and asking for it again at an unchanged speed is
// refused by the C library's check of the applied settings.
inline void UsePty(CKivManager& manager, int port, const Pty& pty) {
  KivMapComPort(port, pty.SlavePath().c_str());
  ConfigData* config = nullptr;
  manager.GetPointerToConfigData(&config);
  config->comConfig->portNumber = port;
  config->comConfig->parityIndex = 0;
}

}  // namespace kivtest
