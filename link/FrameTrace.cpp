#include "FrameTrace.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<KivFrameTraceHandler> gHandler{nullptr};
std::mutex gMutex;  // pairs handler and context; held while the handler runs
KivFrameTraceHandler gLockedHandler = nullptr;
void* gContext = nullptr;

}  // namespace

extern "C" void KivSetFrameTrace(KivFrameTraceHandler handler, void* context) {
  std::lock_guard<std::mutex> lock(gMutex);
  gLockedHandler = handler;
  gContext = context;
  gHandler.store(handler, std::memory_order_release);
}

namespace kiv::link {

void TraceFrame(bool fromMaster, const uint8_t* bytes, uint32_t count) {
  if (gHandler.load(std::memory_order_acquire) == nullptr || count == 0) return;
  try {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gLockedHandler != nullptr) gLockedHandler(gContext, fromMaster ? 1 : 0, bytes, count);
  } catch (...) {
    // A trace must never disturb the exchange.
  }
}

}  // namespace kiv::link
