// A generic request and response for the link tests: the request carries the
// payload bytes it is given; the station's application hook answers.
#pragma once

#include <optional>
#include <vector>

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

}  // namespace linktest
