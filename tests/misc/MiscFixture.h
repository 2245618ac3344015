// Shared pieces of the tests of the universal, program, DE2, association and
// link-status services: the host's request bytes, the answer bytes, frame
// slices, a port that refuses writes, and the fixtures of ServiceFixture.h
// under the names the tests use.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "JobData.h"
#include "SerialPort.h"
#include "ServiceFixture.h"
#include "SimLine.h"
#include "Thread.h"

namespace misctest {

using kivtest::Bytes;
using kivtest::DirectLine;
using kivtest::FramesOf;
using kivtest::Job;
using kivtest::kMaster;
using kivtest::kStation;
using kivtest::ManagerLine;
using kivtest::V;

// The host's request bytes of a universal or DE2 job; the bytes live in the
// vector, which must outlive the job.
inline void SetRequest(JobData& job, const Bytes& bytes, uint16_t parameterLength,
                       uint16_t dataLength) {
  job.data.bytes.requestBytes = const_cast<uint8_t*>(bytes.data());
  job.data.bytes.requestByteCount = static_cast<uint8_t>(bytes.size());
  job.data.bytes.parameterLength = parameterLength;
  job.data.bytes.dataLength = dataLength;
}

inline Bytes AnswerBytes(const JobData& job) {
  const uint8_t* at = job.data.bytes.answerBytes;
  return at == nullptr ? Bytes{} : Bytes(at, at + job.data.bytes.answerByteCount);
}

inline Bytes Slice(const Bytes& frame, size_t from, size_t count) {
  if (from + count > frame.size()) return {};
  return Bytes(frame.begin() + static_cast<long>(from),
               frame.begin() + static_cast<long>(from + count));
}

// A port on a device that refuses every write (/dev/full): the request
// cycle's Send sees the write call refused with the system's code. The port
// is opened exclusively, so a test running in parallel may hold it briefly.
inline kiv::platform::SerialPort* OpenRefusingPort(kiv::platform::SystemError* code) {
  for (int attempt = 0;; ++attempt) {
    kiv::platform::SerialPort* port = kiv::platform::SerialPort::Open("/dev/full", code);
    if (port != nullptr || *code != EBUSY || attempt == 300) return port;
    kiv::platform::SleepMs(10);
  }
}

}  // namespace misctest
