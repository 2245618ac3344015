#include "FrameCounts.h"

#include <atomic>
#include <chrono>
#include <random>

namespace kiv::link {

uint8_t FrameCounts::Last(uint8_t station, uint8_t master) const {
  const auto it = last_.find(Key(station, master));
  return it == last_.end() ? 0 : it->second;
}

void FrameCounts::Set(uint8_t station, uint8_t master, uint8_t fc) {
  last_[Key(station, master)] = fc;
}

void FrameCounts::Forget(uint8_t station, uint8_t master) {
  last_.erase(Key(station, master));
}

FrameCounts* FrameCountsOf(kiv::platform::SerialPort* port) {
  return port == nullptr ? nullptr : port->LineStateOf<FrameCounts>();
}

uint8_t LastFc(kiv::platform::SerialPort* port, uint8_t station, uint8_t master) {
  const FrameCounts* counts = FrameCountsOf(port);
  return counts == nullptr ? 0 : counts->Last(station, master);
}

namespace {

uint32_t StartOfCount() {
  uint32_t seed = 0;
  try {
    std::random_device source;
    seed = source();
  } catch (...) {
    // No random source: the clock alone still differs from process to process.
  }
  const auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
  return seed ^ static_cast<uint32_t>(now) ^ static_cast<uint32_t>(now >> 32);
}

}  // namespace

uint16_t NextPduReference() {
  static std::atomic<uint32_t> next{StartOfCount()};
  return static_cast<uint16_t>(next.fetch_add(1, std::memory_order_relaxed) & 0x7FFF);
}

}  // namespace kiv::link
