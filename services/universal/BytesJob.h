// The request and answer bytes of the jobs whose PDU the host composes (the
// universal service, job type 12, and the DE2 function, job type 10).
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "JobData.h"
#include "KivErrors.h"
#include "Telegram.h"

namespace kiv::bytesjob {

// 0 when the record's request can make a frame, else 61186: the request bytes
// and the leadingBytes the service puts in front of them are together
// parameterLength + dataLength, parameterLength holds the leading bytes, the
// frame stays within 255 bytes, and bytes that are counted are there.
inline uint32_t CheckRequest(const JobData::Bytes& bytes, uint32_t leadingBytes) {
  const uint32_t total = uint32_t{bytes.parameterLength} + bytes.dataLength;
  if (bytes.parameterLength < leadingBytes || bytes.requestByteCount + leadingBytes != total)
    return kErrInvalidArgument;
  if (frame::kFrameOverhead + total > frame::kMaxFrameLength) return kErrInvalidArgument;
  if (bytes.requestBytes == nullptr && bytes.requestByteCount > 0) return kErrInvalidArgument;
  return kErrNone;
}

// Copies count answer bytes into a buffer of their own (also for 0 bytes) and
// makes it the record's answerBytes; an earlier buffer of the record is
// released once the record points to the new one. False, with the record
// unchanged, when the buffer cannot be allocated.
inline bool StoreAnswer(JobData::Bytes& bytes, const uint8_t* source, uint8_t count) {
  auto* buffer = new (std::nothrow) uint8_t[count];
  if (buffer == nullptr) return false;
  if (count > 0) std::memcpy(buffer, source, count);
  uint8_t* previous = bytes.answerBytes;
  bytes.answerBytes = buffer;
  bytes.answerByteCount = count;
  delete[] previous;
  return true;
}

}  // namespace kiv::bytesjob
