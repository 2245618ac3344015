// Chunking of variable jobs: the variables of a read or write job travel in
// requests of at most ten items, all of one request with the same address
// length (8 or 10).
#pragma once

#include <cstdint>

#include "JobData.h"
#include "KivErrors.h"
#include "ResTelegram.h"
#include "Telegram.h"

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

// The first two parameters of requests and answers: function code and item
// count.
constexpr uint32_t kParameterHead = 2;

// Parameter length of a request of `items` items with addressLength bytes of
// address each.
inline uint32_t ParameterLength(uint32_t items, uint8_t addressLength) {
  return items * ItemBytes(addressLength) + kParameterHead;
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

// Takes the function code and the item count of an accepted answer and finds
// its data section (the data-length bytes before the FCS, behind the two
// parameter bytes). The answer's layout has been checked (its lengths, the
// item count); the bounds are kept all the same: 0, with the data section in
// *data; 3843 when the item count is not `items`; 0x11E or 0x11F when the
// frame does not hold what its PDU header announces.
inline uint32_t TakeAnswerHeader(const CResTelegram& answer, uint32_t items, uint8_t* functionCode,
                                 uint8_t* itemCount, const uint8_t** data) {
  if (!answer.Parameter(0, functionCode) || !answer.Parameter(1, itemCount))
    return kErrParameterLength;
  if (*itemCount != items) return kErrItemCount;
  *data = answer.DataSection(frame::kOffsetResponseParameters + kParameterHead);
  return *data == nullptr ? kErrDataLength : kErrNone;
}

}  // namespace kiv::vars
