// The line going away: the other side of the pseudo-terminal closes in the
// middle of a job, as an unplugged USB adapter does. The job fails at once with
// the system's code (not after its timeouts), and once a device is back, under
// the same path or with the port number mapped to a new one, the next job on
// the same manager succeeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "../interface/ManagerFixture.h"
#include "KivErrors.h"
#include "RobustJobs.h"
#include "SimLine.h"
#include "Station.h"

namespace {

using kivsim::Fault;
using kivsim::FaultKind;
using robust::Service;

constexpr int kPort = 9;  // "COM10"
// Long enough that a job ended by its timeouts cannot pass for a prompt end.
constexpr int32_t kLongTimeoutMs = 10000;

// A station on a fresh pseudo-terminal, ready to serve the jobs.
std::unique_ptr<kivsim::Station> NewStation() {
  auto station = std::make_unique<kivsim::Station>();
  if (station->OpenPty().empty()) return nullptr;
  robust::PrepareStation(*station);
  station->Start();
  return station;
}

// A symbolic link that stands for the device, as a udev rule gives one.
class DeviceLink {
 public:
  DeviceLink() {
    char dir[] = "/tmp/kiv-line-XXXXXX";
    if (::mkdtemp(dir) != nullptr) dir_ = dir;
    path_ = dir_ + "/line";
  }
  ~DeviceLink() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // Points the link at target in one step.
  bool PointTo(const std::string& target) {
    const std::string next = dir_ + "/next";
    ::unlink(next.c_str());
    return ::symlink(target.c_str(), next.c_str()) == 0 &&
           ::rename(next.c_str(), path_.c_str()) == 0;
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

enum class Comeback {
  kSamePathAtOnce,   // back before the line reset reopens it
  kSamePathLater,    // back only after the failed job returned
  kNewMappingLater,  // a new device, mapped to the port number afterwards
};

struct Loss {
  const char* name;
  Service service;
  std::optional<Fault> fault;
  uint32_t closeAfterSegments = 0;  // upload: close instead of the next segment
  Comeback comeback = Comeback::kSamePathAtOnce;
};

Fault CloseAfter(uint32_t bytes, uint32_t atRequest) {
  return Fault::Of(FaultKind::kCloseLine, atRequest, bytes);
}

void PrintTo(const Loss& loss, std::ostream* os) {
  *os << loss.name;
}

class LineAway : public ::testing::TestWithParam<Loss> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(link_.path().empty());
    first_ = NewStation();
    second_ = NewStation();
    ASSERT_TRUE(first_ && second_);
    ASSERT_TRUE(link_.PointTo(first_->Path()));
    KivMapComPort(kPort, link_.path().c_str());
    ConfigData* config = nullptr;
    manager_.GetPointerToConfigData(&config);
    kivtest::UseFastTiming(*config);
    TimingData& t = *config->timing;
    t.ackTimeout = t.responseTimeout = t.bodyTimeout = t.sendTimeout = kLongTimeoutMs;
    config->comConfig->portNumber = kPort;
    config->comConfig->parityIndex = 0;
    ASSERT_EQ(manager_.EstablishConnection(), 0) << manager_.GetLastKivError();
  }
  void TearDown() override {
    manager_.EndConnection();
    KivMapComPort(kPort, nullptr);
  }

  DeviceLink link_;
  std::unique_ptr<kivsim::Station> first_;
  std::unique_ptr<kivsim::Station> second_;
  kivtest::NoticeRecorder notices_;
  CKivManager manager_;
};

TEST_P(LineAway, FailsAtOnceAndTheNextJobRunsOnTheDeviceThatCameBack) {
  const Loss& loss = GetParam();
  if (loss.fault) first_->AddFault(*loss.fault);
  if (loss.closeAfterSegments != 0) {
    kivsim::StationOptions o = first_->GetOptions();
    o.upload.closeAfterSegments = loss.closeAfterSegments;
    first_->SetOptions(o);
  }
  // A quick replug: the path names the new device before the old one is found
  // gone, so the line reset already opens it.
  if (loss.comeback == Comeback::kSamePathAtOnce) {
    ASSERT_TRUE(link_.PointTo(second_->Path()));
  }

  robust::HostJob job(loss.service, 1);
  const auto start = std::chrono::steady_clock::now();
  const int result = job.Run(manager_);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  ASSERT_TRUE(first_->LineClosed());
  EXPECT_EQ(result, robust::CycleResult(loss.service, kiv::kResultSystem))
      << "status " << job.record().status;
  const uint32_t status = job.record().status;
  EXPECT_EQ(status, static_cast<uint32_t>(EIO));
  // Far below one timeout; what it spends beyond the line is the manager's
  // pause before it takes a failure and the line reset.
  EXPECT_LT(ms, kLongTimeoutMs / 2);

  robust::HostJob next(loss.service, 2);
  switch (loss.comeback) {
    case Comeback::kSamePathAtOnce: break;
    case Comeback::kSamePathLater:
    case Comeback::kNewMappingLater: {
      // The reset found no device: the line is closed and a job is refused.
      EXPECT_FALSE(notices_.Notices().empty());
      EXPECT_EQ(next.Run(manager_), kiv::kResultFailed);
      EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrNotConnected);
      if (loss.comeback == Comeback::kSamePathLater) {
        ASSERT_TRUE(link_.PointTo(second_->Path()));
      } else {
        KivMapComPort(kPort, second_->Path().c_str());
      }
      ASSERT_EQ(manager_.EstablishConnection(), 0) << manager_.GetLastKivError();
      break;
    }
  }
  EXPECT_EQ(next.Run(manager_), 0) << "status " << next.record().status;
  EXPECT_EQ(next.CheckDone(*second_), "");
  EXPECT_TRUE(second_->Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Losses, LineAway,
    ::testing::Values(
        // Mid-answer, with part of the frame on the line.
        Loss{"ReadVarMidAnswer", Service::kReadVar, CloseAfter(6, 1)},
        Loss{"UploadMidSegment", Service::kUpload, CloseAfter(40, 3)},
        // Between two frames: the next poll or request finds no line.
        Loss{"UploadBeforeSegment", Service::kUpload, std::nullopt, 1},
        Loss{"MsDownloadInsteadOfSegmentAnswer", Service::kMsDownload, CloseAfter(0, 2)},
        Loss{"TdDownloadMidStationRequest", Service::kTdDownload, CloseAfter(10, 2)},
        Loss{"UploadBackLaterSamePath", Service::kUpload, CloseAfter(40, 3), 0,
             Comeback::kSamePathLater},
        Loss{"UploadBackLaterNewDevice", Service::kUpload, CloseAfter(40, 3), 0,
             Comeback::kNewMappingLater}),
    [](const ::testing::TestParamInfo<Loss>& loss) { return std::string(loss.param.name); });

}  // namespace
