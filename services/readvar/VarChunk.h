// Chunking of variable jobs: the variables of a read or write job travel in
// requests of at most ten items, all of one request with the same address
// length (8 or 10).
#pragma once

#include <cstdint>

#include "JobData.h"
#include "KivErrors.h"

namespace kiv::vars {

constexpr uint32_t kItemsPerRequest = 10;

// Number of requests for count variables.
inline uint32_t ChunkCount(uint32_t count) {
  return count / kItemsPerRequest + (count % kItemsPerRequest != 0 ? 1 : 0);
}

// Items in request j of count variables: ten, the last one the rest.
inline uint32_t ChunkItems(uint32_t count, uint32_t j) {
  const uint32_t first = j * kItemsPerRequest;
  const uint32_t left = count - first;
  return left < kItemsPerRequest ? left : kItemsPerRequest;
}

// Bytes an item's address takes in a request: itemSpec, addressLength and the
// address.
inline uint32_t ItemBytes(uint8_t addressLength) {
  return uint32_t{addressLength} + 2;
}

// Checks the address lengths of a chunk's n (>= 1) blocks: the first must be
// 8 or 10 (else 3842), every other equal to it (else 3841). 0 when they fit,
// with the common length in *length.
inline uint32_t CheckAddressLengths(const KivVarAdrBlock* blocks, uint32_t n, uint8_t* length) {
  const uint8_t common = blocks[0].addressLength;
  if (common != 8 && common != 10) return kErrAddressLength;
  for (uint32_t i = 1; i < n; ++i) {
    if (blocks[i].addressLength != common) return kErrAddressLengthMismatch;
  }
  *length = common;
  return kErrNone;
}

}  // namespace kiv::vars
