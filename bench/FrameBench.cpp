// The CPU cost of one frame: the CRC-16 of CRC mode over a full frame, and
// building the header and frame check byte of a full SD2 request.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "BenchRig.h"
#include "ConfigData.h"
#include "SerialPort.h"
#include "Telegram.h"

namespace {

using kiv::frame::kFrameOverhead;
using kiv::frame::kMaxFrameLength;

std::vector<uint8_t> FrameBytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = 1;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

void BM_CalcCrc16(benchmark::State& state) {
  const std::vector<uint8_t> frame = FrameBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(kiv::CalcCrc16(frame.data(), static_cast<uint32_t>(frame.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CalcCrc16)->Arg(kMaxFrameLength);

// A request whose payload is the given bytes.
class CBenchReq : public CTelegram {
 public:
  CBenchReq(SerialPort* port, ConfigData* config)
      : CTelegram(port, config, "BenchReq_ReadEvent", "BenchReq_WriteEvent") {}
  int Send() override {
    return SendFrame([this](kiv::FrameWriter& out) {
      out.Bytes(payload.data(), static_cast<uint32_t>(payload.size()));
    });
  }
  std::vector<uint8_t> payload;
};

// The frame check byte as the station computes it: bytes 4 .. length - 3.
uint8_t SumOfFrame(const uint8_t* frame, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 4; i + 2 < length; ++i) sum += frame[i];
  return static_cast<uint8_t>(sum);
}

// BuildFrameHeader + SetFcs of a 255-byte request. The telegram gets its frame
// buffer from one real Send on the simulated station's line; the loop then
// rebuilds header and FCS in that buffer, as every send of a request does.
void BM_SetFcsFullRequest(benchmark::State& state) {
  kivbench::RigOptions options;
  options.connect = false;
  kivbench::BenchRig rig(options);
  if (!rig.Ready()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  kiv::platform::SystemError code = 0;
  std::unique_ptr<kiv::platform::SerialPort> port(
      kiv::platform::SerialPort::Open(rig.ComName().c_str(), &code));
  if (!port) {
    state.SkipWithError("the line could not be opened");
    return;
  }
  ConfigData config;
  kivbench::UseBenchTiming(*config.timing);
  CBenchReq request(port.get(), &config);
  request.InitFrameConstants();
  request.destinationAddress = 2;
  request.sourceAddress = 0;
  request.fc = kiv::frame::kFcRequestA;
  request.pduType = 1;
  request.payload = FrameBytes(kMaxFrameLength - kFrameOverhead);
  request.parameterLength = static_cast<uint16_t>(request.payload.size());
  request.dataLength = 0;
  request.length = static_cast<uint8_t>(kMaxFrameLength);
  request.RandomPduRef();
  if (request.Send() != 0 || request.FrameSize() != kMaxFrameLength) {
    state.SkipWithError("the request could not be sent");
    return;
  }
  for (auto _ : state) {
    request.BuildFrameHeader();
    request.SetFcs();
    benchmark::DoNotOptimize(request.fcs);
    benchmark::ClobberMemory();
  }
  if (request.fcs != SumOfFrame(request.Frame(), request.length) ||
      request.Frame()[request.length - 2] != request.fcs) {
    state.SkipWithError("the frame check byte is wrong");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMaxFrameLength);
}
BENCHMARK(BM_SetFcsFullRequest);

}  // namespace
