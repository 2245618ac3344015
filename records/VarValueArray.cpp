/*
 * Allocates a length header and the value blocks as one piece of memory and hands out a pointer
 * just past the header. Counting and releasing step back from that pointer, so they accept only
 * null or a pointer that came from NewValueArray.
 */
#include "VarValueArray.h"

#include <cstddef>
#include <new>

namespace kiv {
namespace {

// The length is kept in front of the blocks; the header's size keeps the
// blocks at the alignment of a fresh allocation.
struct alignas(std::max_align_t) Header {
  uint32_t count;
};

Header* HeaderOf(const KivVarValueBlock* array) {
  return reinterpret_cast<Header*>(
      reinterpret_cast<unsigned char*>(const_cast<KivVarValueBlock*>(array)) - sizeof(Header));
}

}  // namespace

KivVarValueBlock* NewValueArray(uint32_t count) {
  const size_t bytes = sizeof(Header) + static_cast<size_t>(count) * sizeof(KivVarValueBlock);
  // Where size_t has 32 bits the product above can wrap. Dividing instead of multiplying detects
  // this without overflowing, and bytes is not used until the test has passed.
  if (static_cast<size_t>(count) > (SIZE_MAX - sizeof(Header)) / sizeof(KivVarValueBlock))
    return nullptr;
  void* memory = ::operator new(bytes, std::nothrow);
  if (memory == nullptr) return nullptr;
  auto* header = new (memory) Header{count};
  auto* blocks = reinterpret_cast<KivVarValueBlock*>(reinterpret_cast<unsigned char*>(header) +
                                                     sizeof(Header));
  for (uint32_t i = 0; i < count; ++i) new (&blocks[i]) KivVarValueBlock();
  return blocks;
}

uint32_t ValueArrayCount(const KivVarValueBlock* array) {
  return array != nullptr ? HeaderOf(array)->count : 0;
}

void DeleteValueArray(KivVarValueBlock* array) {
  if (array == nullptr) return;
  Header* header = HeaderOf(array);
  for (uint32_t i = 0; i < header->count; ++i) {
    // Each data buffer must come from new[]; blocks still holding null need no special case.
    delete[] array[i].data;
    array[i].data = nullptr;
  }
  header->~Header();
  ::operator delete(header);
}

}  // namespace kiv
