// What the three block-transfer services (upload, target-driven and
// master-driven download) share: the exchange options of their phases, the
// size of a download slice and the progress value they publish.
#pragma once

#include <cstdint>

#include "JobData.h"
#include "KivErrors.h"
#include "Service.h"

namespace kiv::transfer {

// Block bytes one download segment can carry: the slice of the target-driven
// download, and the slice plus the name in the master-driven one.
constexpr uint32_t kMaxSlice = 212;

// Longest block name a transfer request may carry.
constexpr uint32_t kMaxBlockName = 128;

// Bytes of a begin request's parameter field behind the name's length byte
// (9 fixed bytes, the name, then the length text with its count) that still
// fit one frame: 255 - 19 - 9.
constexpr uint32_t kMaxBeginTail = 227;

// Buffer of an upload without announced length, and its growth step.
constexpr uint32_t kUploadBufferStep = 1024576;

// The error bytes a download sends when the job is being terminated: in the
// target-driven download's segment answer, in the master-driven end request.
constexpr uint8_t kAbortClass = 0x80;
constexpr uint8_t kAbortCode = 0x03;

// Percent of total done; 100 when there is nothing to transfer. Computed in 64
// bits, so that blocks beyond 42 MB do not overflow the product.
inline int32_t Percent(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  return static_cast<int32_t>(done * 100 / total);
}

// The checks of a download job made before anything is sent: 3845 for a name
// beyond 128 bytes; 61186 for a name, length text or block that is missing
// although its length asks for bytes, for an unset block length, and for a
// name and length text that would not fit the begin request's frame.
inline uint32_t CheckDownloadJob(const JobData::Transfer& t) {
  if (t.blockNameLength > kMaxBlockName) return kErrBlockNameLength;
  if (t.blockName == nullptr && t.blockNameLength > 0) return kErrInvalidArgument;
  const uint32_t m = t.lengthTextLength;
  if (t.lengthText == nullptr && m > 0) return kErrInvalidArgument;
  if (uint32_t{t.blockNameLength} + (m > 0 ? 1 + m : 0) > kMaxBeginTail) return kErrInvalidArgument;
  if (t.blockDataLength == 0xFFFFFFFFu) return kErrInvalidArgument;
  if (t.blockData == nullptr && t.blockDataLength > 0) return kErrInvalidArgument;
  return kErrNone;
}

// Begin phase: the terminate request is looked at before each transmission
// and on every empty poll; a telegram's own failure result is passed on.
inline ExchangeOptions BeginPhase(uint32_t otherExceptionCode) {
  ExchangeOptions options;
  options.terminate = TerminatePolicy::kBeforeSendAndWhilePolling;
  options.passTelegramResults = true;
  options.ackExceptionCode = kErrAckException;
  options.otherExceptionCode = otherExceptionCode;
  return options;
}

// Segment phase: a terminate request seen before a transmission, and a
// segment that no transmission got acknowledged, go back to the service,
// which then runs the end phase or fails.
inline ExchangeOptions SegmentPhase() {
  ExchangeOptions options;
  options.terminate = TerminatePolicy::kReportBeforeSend;
  options.reportRepeatsUsedUp = true;
  options.passTelegramResults = true;
  options.ackExceptionCode = kErrException;
  options.otherExceptionCode = kErrException;
  return options;
}

// End phase: no terminate checks; the station closes the transfer either way.
inline ExchangeOptions EndPhase() {
  ExchangeOptions options;
  options.terminate = TerminatePolicy::kIgnore;
  options.passTelegramResults = true;
  options.ackExceptionCode = kErrAckException;
  options.otherExceptionCode = kErrException;
  return options;
}

}  // namespace kiv::transfer
