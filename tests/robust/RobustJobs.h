// Jobs of every service against the simulated station, for the fault matrix,
// the line-away and misuse tests and the soak program: one host record per
// service with inputs that live beside it, the station content those records
// ask for, and a check of the results of a job that succeeded.
//
//   robust::PrepareStation(station);
//   robust::HostJob job(robust::Service::kUpload);
//   if (job.Run(manager) == 0) EXPECT_EQ(job.CheckDone(station), "");
//
// Needs no test framework (the soak program uses it too).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "JobData.h"
#include "KivManager.h"
#include "Station.h"

namespace robust {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMaster = 0;
constexpr uint8_t kStation = 2;

enum class Service {
  kReadVar,
  kWriteVar,
  kPiStart,
  kPiStop,
  kDE2,
  kUniversal,
  kAssociation,
  kUpload,
  kTdDownload,
  kMsDownload,
  kFdlStatus,
};

constexpr Service kAllServices[] = {
    Service::kReadVar,    Service::kWriteVar,   Service::kPiStart,     Service::kPiStop,
    Service::kDE2,        Service::kUniversal,  Service::kAssociation, Service::kUpload,
    Service::kTdDownload, Service::kMsDownload, Service::kFdlStatus,
};

inline const char* ServiceName(Service s) {
  switch (s) {
    case Service::kReadVar: return "ReadVar";
    case Service::kWriteVar: return "WriteVar";
    case Service::kPiStart: return "PiStart";
    case Service::kPiStop: return "PiStop";
    case Service::kDE2: return "DE2";
    case Service::kUniversal: return "Universal";
    case Service::kAssociation: return "Association";
    case Service::kUpload: return "Upload";
    case Service::kTdDownload: return "TdDownload";
    case Service::kMsDownload: return "MsDownload";
    case Service::kFdlStatus: return "FdlStatus";
  }
  return "?";
}

inline bool IsTransfer(Service s) {
  return s == Service::kUpload || s == Service::kTdDownload || s == Service::kMsDownload;
}

// The result a job gets when a poll or a read of its exchange fails with
// `result`: the request cycle of the other services ends every such failure
// with 1 (the code tells why); the transfers pass the result on.
inline int CycleResult(Service s, int result) {
  return IsTransfer(s) || result == 0 || result == 4 || result == 8 ? result : 1;
}

// Every block below takes two segments (slices of 228 for the upload, 212 for
// the target-driven and 210 for the master-driven download with its 2-byte
// name), so each transfer has a begin, two segments and an end.
constexpr int kSegments = 2;
constexpr size_t kBlockSize = 300;

inline Bytes Pattern(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

inline const Bytes& ReadItem() {
  static const Bytes item{0x10, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  return item;
}
inline const Bytes& WriteItem() {
  static const Bytes item{0x10, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  return item;
}
inline const Bytes& ReadValue() {
  static const Bytes value{0x12, 0x34};
  return value;
}
inline const Bytes& UploadName() {
  static const Bytes name{'U', 'P'};
  return name;
}
inline Bytes UploadBlock() {
  return Pattern(kBlockSize, 3);
}

// The variable and the block the jobs read; the program stopped.
inline void PrepareStation(kivsim::Station& station) {
  station.SetVar(ReadItem(), ReadValue());
  station.SetBlock(UploadName(), UploadBlock());
  station.SetProgramRunning(false);
}

// One host record of a service with the inputs it points to. The seed varies
// what is written and downloaded, so that a job that ran twice or wrote late
// can be told apart from the next one.
class HostJob {
 public:
  explicit HostJob(Service service, uint32_t seed = 1)
      : service_(service), job_(std::make_unique<JobData>(JobType(service))) {
    JobData& j = *job_;
    j.masterAddress = kMaster;
    j.stationAddress = kStation;
    const uint8_t s = static_cast<uint8_t>(seed);
    switch (service) {
      case Service::kReadVar:
        SetAddress(ReadItem());
        j.data.readVar.varAddresses = &address_;
        j.data.readVar.varCount = 1;
        break;
      case Service::kWriteVar:
        SetAddress(WriteItem());
        valueBytes_ = {s, static_cast<uint8_t>(s + 1)};
        value_.transportSize = 4;
        value_.length = 16;
        value_.data = valueBytes_.data();
        value_.byteCount = 2;
        j.data.writeVar.varAddresses = &address_;
        j.data.writeVar.varValues = &value_;
        j.data.writeVar.varCount = 1;
        break;
      case Service::kDE2:
      case Service::kUniversal:
        // 0x31 opens no exchange the station knows: echoed.
        request_ = {0x31, s, 0xA5};
        j.data.bytes.requestBytes = request_.data();
        j.data.bytes.requestByteCount = static_cast<uint8_t>(request_.size());
        // DE2 counts its leading 0x00 among the parameter bytes.
        j.data.bytes.parameterLength = service == Service::kDE2 ? 3 : 2;
        j.data.bytes.dataLength = 1;
        break;
      case Service::kAssociation:
        j.data.association.setupByte = 0x00;
        j.data.association.setupValue1 = 0x0008;
        j.data.association.setupValue2 = 0x0008;
        j.data.association.setupValue3 = static_cast<uint16_t>(0x0300 + s);
        break;
      case Service::kUpload:
        name_ = UploadName();
        SetTransfer();
        break;
      case Service::kTdDownload:
      case Service::kMsDownload:
        name_ = {static_cast<uint8_t>(service == Service::kTdDownload ? 'T' : 'M'), 'D'};
        block_ = Pattern(kBlockSize, seed + 100);
        SetTransfer();
        break;
      case Service::kPiStart:
      case Service::kPiStop:
      case Service::kFdlStatus: break;
    }
  }
  HostJob(const HostJob&) = delete;
  HostJob& operator=(const HostJob&) = delete;

  Service service() const { return service_; }
  JobData& record() { return *job_; }

  // The manager's operation for the service.
  int Run(CKivManager& m) {
    JobData* j = job_.get();
    switch (service_) {
      case Service::kReadVar: return m.ReadVar(j);
      case Service::kWriteVar: return m.WriteVar(j);
      case Service::kPiStart: return m.PiStart(j);
      case Service::kPiStop: return m.PiStop(j);
      case Service::kDE2: return m.DE2Function(j);
      case Service::kUniversal: return m.UniversalService(j);
      case Service::kAssociation: return m.EstablishAssociation(j);
      case Service::kUpload: return m.Upload(j);
      case Service::kTdDownload: return m.MM_Download(j);
      case Service::kMsDownload: return m.MS_Download(j);
      case Service::kFdlStatus: return m.FdlStatus(j);
    }
    return -1;
  }

  // What a successful job left in its record and in the station; empty when
  // everything is as it should be.
  std::string CheckDone(const kivsim::Station& station) const {
    const JobData& j = *job_;
    if (j.status != 0) return "status " + std::to_string(j.status) + " after success";
    switch (service_) {
      case Service::kReadVar: {
        const KivVarValueBlock* v = j.data.readVar.varValues;
        if (v == nullptr || v->data == nullptr) return "no value read";
        if (Bytes(v->data, v->data + v->byteCount) != ReadValue()) return "wrong value read";
        return {};
      }
      case Service::kWriteVar: {
        const auto stored = station.GetVar(WriteItem());
        if (!stored || stored->value != valueBytes_) return "value not stored";
        if (j.data.writeVar.writeResultCount != 1) return "no write result";
        return {};
      }
      case Service::kPiStart:
      case Service::kPiStop:
        if (station.ProgramRunning() != (service_ == Service::kPiStart)) return "program state";
        if (j.data.program.piResult != 0xFF) return "piResult not 0xFF";
        return {};
      case Service::kDE2:
      case Service::kUniversal: {
        Bytes expected = request_;
        if (service_ == Service::kDE2) expected.insert(expected.begin(), 0x00);
        const uint8_t* a = j.data.bytes.answerBytes;
        if (a == nullptr || Bytes(a, a + j.data.bytes.answerByteCount) != expected)
          return "answer bytes are not the echo";
        return {};
      }
      case Service::kAssociation: {
        const uint16_t v3 = j.data.association.setupValue3;
        return v3 >= 0x0300 && v3 <= 0x03FF ? std::string() : "setup values not echoed";
      }
      case Service::kUpload: {
        const JobData::Transfer& t = j.data.transfer;
        if (t.blockData == nullptr ||
            Bytes(t.blockData, t.blockData + t.blockDataLength) != UploadBlock())
          return "uploaded block differs";
        return {};
      }
      case Service::kTdDownload:
      case Service::kMsDownload: {
        // The station stores the block once it has taken the master's last
        // frame, which may be a moment after the call returned.
        const bool stored = station.WaitUntil(
            [&] {
              const auto block = station.GetBlock(name_);
              return block && *block == block_;
            },
            2000);
        return stored ? std::string() : "downloaded block not stored";
      }
      case Service::kFdlStatus:
        return j.data.fdl.fdlStatus == station.GetOptions().fdlStatus ? std::string()
                                                                      : "fdlStatus not set";
    }
    return "?";
  }

  // The record's bytes, to see later whether anything wrote into it.
  Bytes Snapshot() const {
    const auto* at = reinterpret_cast<const uint8_t*>(job_.get());
    Bytes bytes(at, at + sizeof(JobData));
    if (service_ == Service::kUpload && job_->data.transfer.blockData != nullptr &&
        job_->data.transfer.blockDataLength != 0xFFFFFFFFu) {
      const uint8_t* d = job_->data.transfer.blockData;
      bytes.insert(bytes.end(), d, d + job_->data.transfer.blockDataLength);
    }
    return bytes;
  }

 private:
  static unsigned int JobType(Service s) {
    switch (s) {
      case Service::kReadVar: return kJobReadVar;
      case Service::kWriteVar: return kJobWriteVar;
      case Service::kPiStart: return kJobPiStart;
      case Service::kPiStop: return kJobPiStop;
      case Service::kDE2: return kJobDE2;
      case Service::kUniversal: return kJobUniversal;
      case Service::kAssociation: return kJobAssociation;
      case Service::kUpload: return kJobUpload;
      case Service::kTdDownload: return kJobMMDownload;
      case Service::kMsDownload: return kJobMSDownload;
      case Service::kFdlStatus: return kJobFdlStatus;
    }
    return kJobFdlStatus;
  }

  void SetAddress(const Bytes& item) {
    address_.itemSpec = item[0];
    address_.addressLength = item[1];
    std::memset(address_.address, 0, sizeof address_.address);
    std::memcpy(address_.address, item.data() + 2, item.size() - 2);
  }

  void SetTransfer() {
    JobData::Transfer& t = job_->data.transfer;
    t.blockName = name_.data();
    t.blockNameLength = static_cast<uint8_t>(name_.size());
    if (service_ == Service::kUpload) return;
    t.blockData = block_.data();
    t.blockDataLength = static_cast<uint32_t>(block_.size());
    t.lengthText = empty_;
    t.lengthTextLength = 0;
  }

  Service service_;
  std::unique_ptr<JobData> job_;
  KivVarAdrBlock address_{};
  KivVarValueBlock value_;
  Bytes valueBytes_;
  Bytes request_;
  Bytes name_;
  Bytes block_;
  uint8_t empty_[1] = {0};
};

}  // namespace robust
