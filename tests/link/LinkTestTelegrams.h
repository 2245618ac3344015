// A generic request and response for the link tests: the request carries the
// payload bytes it is given; the station's application hook answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ConfigData.h"

#include "KivErrors.h"
#include "ResTelegram.h"
#include "Station.h"
#include "Telegram.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

class CLinkTestReq : public CTelegram {
 public:
  CLinkTestReq(SerialPort* port, ConfigData* config)
      : CTelegram(port, config, "LinkTestReq_ReadEvent", "LinkTestReq_WriteEvent") {}
  int Send() override {
    return SendFrame(
        [this](kiv::FrameWriter& out) {
          out.Bytes(payload.data(), static_cast<uint32_t>(payload.size()));
        },
        refusedWriteResult);
  }
  Bytes payload;
  int refusedWriteResult = kiv::kResultSystem;
};

class CLinkTestRes : public CResTelegram {
 public:
  CLinkTestRes(SerialPort* port, ConfigData* config)
      : CResTelegram(port, config, "LinkTestRes_ReadEvent", "LinkTestRes_WriteEvent") {}
};

// Answers every request with its own function code, a second parameter byte
// 01 and the data bytes AB CD.
inline std::optional<kivsim::Answer> EchoAnswer(const kivsim::Request& request) {
  kivsim::Answer answer;
  answer.params = {request.params.empty() ? uint8_t{0} : request.params[0], 0x01};
  answer.data = {0xAB, 0xCD};
  return answer;
}

// A station that drips one byte of noise every 40 ms, below every per-byte
// timeout of the tests; after `terminateAfter` bytes (0: never) the host asks
// to terminate the job.
class NoiseDrip {
 public:
  NoiseDrip(kivsim::Station& station, ConfigData* config, int terminateAfter)
      : thread_([this, &station, config, terminateAfter] {
          for (int i = 1; !stop_.load(); ++i) {
            station.Inject({0x00});
            if (i == terminateAfter) config->terminateFlag = 1;
            std::unique_lock<std::mutex> lock(mutex_);
            stopped_.wait_for(lock, std::chrono::milliseconds(40), [this] { return stop_.load(); });
          }
        }) {}
  ~NoiseDrip() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  NoiseDrip(const NoiseDrip&) = delete;
  NoiseDrip& operator=(const NoiseDrip&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::thread thread_;
};

}  // namespace linktest
