// Fuzz target: what a master writes, through the simulator's receive path
// (frames, polls, modem commands, the applications behind them).
//
//   byte 0   the station's options: bit 0 CRC mode, 1 a modem in front,
//            2 strict requests, 3 a master that ran before (first request
//            0x5C allowed), 4..5 busy polls, 6 16-byte upload segments,
//            7 no length text in the upload's begin answer
//   then     pieces [n] [n bytes], each arriving 1 ms after the one before;
//            a piece of 0 bytes is a pause longer than the frame timeout
//
// The station is driven on the calling thread, without its serving thread;
// what it would write goes to its output queue, and each item there must be
// a frame (or a modem answer) as the station's side of the link allows.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "SimFrames.h"
#include "StationImpl.h"

namespace kivfuzz {

namespace {

using kivsim::Bytes;

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "kiv fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// What the station may write: a short acknowledgement, a six-byte SD1 reply,
// a whole SD2 frame within 255 bytes (with its trailer in CRC mode), or, with
// a modem, the modem's text.
void CheckOutput(const Bytes& b, const kivsim::StationOptions& o) {
  if (b.empty()) Fault("the station writes nothing");
  if (b.size() == 1 && b[0] == kivsim::kShortAck) return;
  if (b[0] == kivsim::kSd1) {
    if (b.size() != 6 || b[5] != kivsim::kEnd) Fault("SD1 frame of the station: " + kivsim::Hex(b));
    return;
  }
  if (b[0] == kivsim::kSd2) {
    const size_t trailer = o.crcMode ? 2 : 0;
    const size_t length = b.size() >= 4 ? size_t{b[1]} + 6 : 0;
    if (b.size() < 4 || b[1] != b[2] || b[3] != kivsim::kSd2 || b[1] > kivsim::kMaxLe ||
        b.size() != length + trailer || b[length - 1] != kivsim::kEnd ||
        b[length - 2] != kivsim::Fcs(b.data(), 4, length - 2))
      Fault("SD2 frame of the station: " + kivsim::Hex(b));
    return;
  }
  if (!o.modem) Fault("the station writes bytes that are no frame: " + kivsim::Hex(b));
}

int NullDevice() {
  static const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  return fd;
}

}  // namespace

int RunStation(const uint8_t* data, size_t size) {
  const uint8_t flags = size > 0 ? data[0] : 0;
  kivsim::StationOptions o;
  o.crcMode = (flags & 0x01) != 0;
  o.modem = (flags & 0x02) != 0;
  o.strictRequests = (flags & 0x04) != 0;
  o.freshMaster = (flags & 0x08) == 0;
  o.busyPolls = (flags >> 4) & 3;
  o.upload.segmentSize = (flags & 0x40) ? 16 : 228;
  o.upload.lengthText = (flags & 0x80) == 0;

  kivsim::Station::Impl impl(o);
  // The line must look open; nothing is written to it, as the serving thread
  // that would write does not run.
  impl.fd = ::dup(NullDevice());
  if (impl.fd < 0) Fault("no descriptor for the line");
  impl.vars[Bytes{0x10, 0x08, 0, 1, 0, 0, 0, 0, 0, 0}] = kivsim::VarEntry{Bytes{0x12, 0x34}, 4};
  impl.vars[Bytes{0x10, 0x08, 0, 2, 0, 0, 0, 0, 0, 0}] = kivsim::VarEntry{Bytes{0x56}, 2};
  Bytes block(300);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  impl.blocks[Bytes{'D', 'E', 'M', 'O'}] = block;

  {
    std::unique_lock<std::mutex> lk(impl.mu);
    auto now = kivsim::Clock::now();
    const auto pause = std::chrono::milliseconds(o.frameTimeoutMs + 1);
    for (size_t at = 1; at < size;) {
      size_t n = data[at++];
      if (n > size - at) n = size - at;
      if (n == 0) {
        now += pause;
      } else {
        now += std::chrono::milliseconds(1);
        if (impl.rx.empty()) impl.rxStart = now;
        impl.rx.insert(impl.rx.end(), data + at, data + at + n);
        at += n;
        impl.ProcessRx(lk, now);
      }
      impl.OnTimers(lk, now);
      for (const kivsim::OutItem& item : impl.out)
        if (!item.close) CheckOutput(item.bytes, o);
      impl.out.clear();
    }
    impl.OnTimers(lk, now + pause + std::chrono::hours(1));
    for (const kivsim::OutItem& item : impl.out)
      if (!item.close) CheckOutput(item.bytes, o);
  }
  impl.CloseFds();
  for (int w : impl.wake)
    if (w >= 0) ::close(w);
  return 0;
}

}  // namespace kivfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kivfuzz::RunStation(data, size);
}
