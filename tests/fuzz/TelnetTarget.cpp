// Fuzz target: bytes from an RFC 2217 port's server, as the network backend
// hands them to the Telnet decoder. The first byte splits the input into
// reads of different sizes, so that commands and escapes are cut at every
// place. The decoder must take anything without a fault, never make more line
// bytes than it got, answer with whole commands only, and give back unchanged
// what the encoder escaped.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "SerialPort.h"
#include "TelnetCodec.h"

namespace {

using kiv::platform::TelnetCodec;

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = static_cast<size_t>(data[0] % 17) + 1;
  ++data;
  --size;

  TelnetCodec codec;
  TelnetCodec::Bytes opening, line, reply;
  codec.AppendOpening(&opening);
  for (size_t at = 0; at < size; at += step) {
    const size_t n = size - at < step ? size - at : step;
    const size_t before = line.size();
    codec.Decode(data + at, n, &line, &reply);
    Check(line.size() - before <= n);
  }
  // Every answer is IAC, a verb, an option.
  Check(reply.size() % 3 == 0);
  for (size_t i = 0; i < reply.size(); i += 3) {
    Check(reply[i] == TelnetCodec::kIac && reply[i + 1] >= 251);
  }
  kiv::platform::LineSettings settings;
  bool match = false;
  codec.AcksComplete(settings, &match);

  // What the decoder gave, escaped and decoded again, comes back unchanged.
  TelnetCodec::Bytes escaped, again, none;
  TelnetCodec::AppendEscaped(line.data(), line.size(), &escaped);
  TelnetCodec fresh;
  fresh.Decode(escaped.data(), escaped.size(), &again, &none);
  Check(again == line && none.empty());
  return 0;
}
