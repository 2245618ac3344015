// Counts the bytes the process holds through operator new, and their peak, so
// that the memory benchmark sees the peak of an upload exactly (the kernel's
// peak resident size is not kept up to date on every machine).
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "BenchReport.h"

namespace {

std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void* Counted(size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  const int64_t now = live += static_cast<int64_t>(malloc_usable_size(p));
  int64_t top = peak.load();
  while (now > top && !peak.compare_exchange_weak(top, now)) {
  }
  return p;
}

void Released(void* p) noexcept {
  if (p == nullptr) return;
  live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

void* CountedOrThrow(size_t size) {
  void* p = Counted(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace kivbench {

int64_t HeapBytes() {
  return live.load();
}

int64_t HeapPeakSinceReset() {
  return peak.load();
}

void ResetHeapPeak() {
  peak = live.load();
}

}  // namespace kivbench

void* operator new(size_t size) {
  return CountedOrThrow(size);
}
void* operator new[](size_t size) {
  return CountedOrThrow(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Counted(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Counted(size);
}
void operator delete(void* p) noexcept {
  Released(p);
}
void operator delete[](void* p) noexcept {
  Released(p);
}
void operator delete(void* p, size_t) noexcept {
  Released(p);
}
void operator delete[](void* p, size_t) noexcept {
  Released(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Released(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Released(p);
}
