// Shared pieces of the block-transfer tests: block patterns, the PDUs the
// master wrote (taken apart from the station's log), a service run directly
// on the test's port, and a manager on the simulated station's line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConfigData.h"
#include "JobData.h"
#include "KivManager.h"
#include "SimLine.h"

namespace transfertest {

using kivtest::Bytes;

inline Bytes Pattern(size_t size, uint8_t seed = 1) {
  Bytes bytes(size);
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

inline Bytes Name(size_t size) {
  Bytes name(size);
  for (size_t i = 0; i < size; ++i) name[i] = static_cast<uint8_t>('A' + i % 26);
  return name;
}

// One SD2 frame of the master, taken apart.
struct MasterPdu {
  uint8_t fc = 0;
  uint8_t pduType = 0;
  uint16_t pduRef = 0;
  uint8_t errorClass = 0, errorCode = 0;  // PDU types 2 and 3
  Bytes params;
  Bytes data;
  Bytes frame;  // as written
  uint8_t code() const { return params.empty() ? 0 : params[0]; }
};

inline bool ParsePdu(const Bytes& f, MasterPdu* out) {
  if (f.size() < 19 || f[0] != 0x68) return false;
  out->fc = f[6];
  out->pduType = f[8];
  out->pduRef = static_cast<uint16_t>(f[11] << 8 | f[12]);
  const size_t p = static_cast<size_t>(f[13] << 8 | f[14]);
  const size_t d = static_cast<size_t>(f[15] << 8 | f[16]);
  size_t at = 17;
  if (out->pduType == 2 || out->pduType == 3) {
    if (f.size() < 21) return false;
    out->errorClass = f[17];
    out->errorCode = f[18];
    at = 19;
  }
  if (at + p + d + 2 > f.size()) return false;
  out->params.assign(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + p));
  out->data.assign(f.begin() + static_cast<long>(at + p),
                   f.begin() + static_cast<long>(at + p + d));
  out->frame = f;
  return true;
}

// The master's SD2 frames, in order.
inline std::vector<MasterPdu> MasterPdus(const kivtest::SimLine& line) {
  std::vector<MasterPdu> out;
  for (const Bytes& f : line.MasterFrames()) {
    MasterPdu pdu;
    if (ParsePdu(f, &pdu)) out.push_back(pdu);
  }
  return out;
}

// The master's PDUs with this function code (P[0]).
inline std::vector<MasterPdu> PdusWithCode(const kivtest::SimLine& line, uint8_t code) {
  std::vector<MasterPdu> out;
  for (const MasterPdu& pdu : MasterPdus(line))
    if (pdu.code() == code) out.push_back(pdu);
  return out;
}

// The slice lengths of the download segments the master wrote: target-driven
// answers (0x1B) or master-driven segments (0xFB).
inline std::vector<size_t> SliceLengths(const kivtest::SimLine& line, uint8_t code) {
  std::vector<size_t> out;
  for (const MasterPdu& pdu : PdusWithCode(line, code))
    if (pdu.data.size() >= 4) out.push_back(pdu.data.size() - 4);
  return out;
}

// Block lengths in slices of `slice` bytes; one empty slice for an empty block.
inline std::vector<size_t> Slices(size_t length, size_t slice) {
  std::vector<size_t> out;
  for (size_t at = 0; at < length; at += slice) out.push_back(std::min(slice, length - at));
  if (out.empty()) out.push_back(0);
  return out;
}

// Calls action on the station's thread when the master writes the count-th
// (1-based) SD2 frame with function code `code`.
inline void OnMasterPdu(kivtest::SimLine& line, uint8_t code, int count,
                        std::function<void()> action) {
  auto seen = std::make_shared<int>(0);
  line.station().SetFrameHandler([seen, code, count, action](const kivsim::LoggedFrame& f) {
    MasterPdu pdu;
    if (!f.fromMaster || !ParsePdu(f.bytes, &pdu) || pdu.code() != code) return;
    if (++*seen == count) action();
  });
}

// A transfer job of type 0, 1 or 2 between master 0 and station 2. The name
// and block live in the fixture, so the record can point into them.
struct TransferJob {
  explicit TransferJob(uint8_t type, Bytes blockName = Name(9), Bytes block = {})
      : name(std::move(blockName)), bytes(std::move(block)), job(type) {
    job.masterAddress = 0;
    job.stationAddress = 2;
    job.data.transfer.blockName = name.data();
    job.data.transfer.blockNameLength = static_cast<uint8_t>(name.size());
    if (type != kJobUpload) {
      job.data.transfer.blockData = bytes.empty() ? empty : bytes.data();
      job.data.transfer.blockDataLength = static_cast<uint32_t>(bytes.size());
      job.data.transfer.lengthText = empty;
      job.data.transfer.lengthTextLength = 0;
    }
  }
  void SetLengthText(Bytes value) {
    text = std::move(value);
    job.data.transfer.lengthText = text.data();
    job.data.transfer.lengthTextLength = static_cast<uint8_t>(text.size());
  }
  // The record is packed: its members are read by value, never bound to a
  // reference.
  uint8_t* Data() const { return job.data.transfer.blockData; }
  uint32_t Length() const { return job.data.transfer.blockDataLength; }
  Bytes Uploaded() const {
    const JobData::Transfer& t = job.data.transfer;
    if (t.blockData == nullptr || t.blockDataLength == 0xFFFFFFFFu) return {};
    return Bytes(t.blockData, t.blockData + t.blockDataLength);
  }

  Bytes name;
  Bytes bytes;
  Bytes text;
  uint8_t empty[1] = {0};
  JobData job;
};

// Runs a service of type S on the line's port, as the runner would.
struct Outcome {
  int result = -1;
  uint32_t error = 0;
};
template <typename S>
Outcome RunService(kivtest::SimLine& line, TransferJob& t) {
  S service(line.port(), &t.job);
  service.SetConfigData(line.config());
  Outcome out;
  out.result = service.Execute();
  out.error = service.GetLastKivError();
  return out;
}

// A manager on the simulated station's line, with the line's fast timing.
class ManagerOnLine {
 public:
  explicit ManagerOnLine(kivtest::LineOptions options = {}) {
    options.openPort = false;
    line_ = std::make_unique<kivtest::SimLine>(options);
    if (!line_->Ready()) return;
    manager_.GetPointerToConfigData(&config_);
    kivtest::UseFastTiming(*config_);
    config_->comConfig->portNumber = line_->portNumber();
    config_->comConfig->parityIndex = 0;  // a pseudo-terminal has none
  }
  ~ManagerOnLine() { manager_.EndConnection(); }
  ManagerOnLine(const ManagerOnLine&) = delete;
  ManagerOnLine& operator=(const ManagerOnLine&) = delete;

  bool Open() { return line_->Ready() && manager_.EstablishConnection() == 0; }

  kivtest::SimLine& line() { return *line_; }
  kivsim::Station& station() { return line_->station(); }
  CKivManager& manager() { return manager_; }
  ConfigData* config() { return config_; }

 private:
  std::unique_ptr<kivtest::SimLine> line_;
  CKivManager manager_;
  ConfigData* config_ = nullptr;
};

}  // namespace transfertest
