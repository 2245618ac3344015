// The request cycle of CService, end to end against the simulated station,
// driven through a small service with a generic request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "ConfigData.h"
#include "DownloadService.h"
#include "FrameCounts.h"
#include "JobData.h"
#include "LinkTestTelegrams.h"
#include "MSDownloadService.h"
#include "Service.h"
#include "SimLine.h"
#include "UploadService.h"

namespace {

using kivsim::Fault;
using kivsim::FaultKind;
using kivtest::Bytes;
using kivtest::ToHex;
using linktest::CLinkTestReq;
using linktest::CLinkTestRes;

// Sends `requests` requests with the payload `params` (PDU type 1), judges
// each answer with the usual evaluation and keeps the data of the last one.
class CLinkTestService : public CService {
 public:
  using CService::CService;

  int Execute() override {
    for (int i = 0; i < requests; ++i) {
      CLinkTestReq request(port_, config_);
      CLinkTestRes response(port_, config_);
      if (!InitRequest(request, fcRule, 1, static_cast<uint16_t>(params.size()), 0))
        return Fail(kiv::kErrBuildException);
      request.payload = params;
      // An answer of PDU type 3 echoing the function code, sections as they come.
      const kiv::answer::Layout layout{"test",
                                       params[0],
                                       3,
                                       kiv::kErrAnswerType,
                                       true,
                                       kiv::answer::Params::kAny,
                                       0,
                                       0xFFFF,
                                       kiv::answer::Data::kAny};
      const int result = Exchange(request, response, options, layout, [&] {
        if (int usual = UsualEvaluation(response, layout)) return usual;
        const uint8_t* data = response.DataSection(kiv::frame::kOffsetResponseParameters);
        if (data == nullptr) return Fail(kiv::kErrReadWait);
        answer.assign(data, data + response.dataLength);
        return kiv::kAnswerAccepted;
      });
      if (result != 0) return result;
    }
    return 0;
  }

  int requests = 1;
  kiv::FcRule fcRule = kiv::FcRule::kRequest;
  Bytes params{0x77, 0x01};
  kiv::ExchangeOptions options;
  Bytes answer;
};

class RequestCycle : public ::testing::Test {
 protected:
  // Rows of a table open a fresh line each; the old one goes first.
  void Open(const kivtest::LineOptions& options = {}) {
    service_.reset();
    line_.reset();
    line_ = std::make_unique<kivtest::SimLine>(options);
    ASSERT_TRUE(line_->Ready()) << line_->Error();
    line_->station().SetAppHook(linktest::EchoAnswer);
    job_.masterAddress = 0;
    job_.stationAddress = 2;
    service_ = std::make_unique<CLinkTestService>(line_->port(), &job_);
    service_->SetConfigData(line_->config());
  }
  TimingData& timing() { return *line_->config()->timing; }
  std::atomic<uint8_t>& terminateFlag() { return line_->config()->terminateFlag; }
  // Sets the terminate flag once, as soon as the station has seen the master
  // write a frame starting with startDelimiter (on the station's thread, as a
  // host would; the station may already have answered that frame).
  void TerminateOnFrame(uint8_t startDelimiter) {
    ConfigData* config = line_->config();
    auto done = std::make_shared<std::atomic<bool>>(false);
    line_->station().SetFrameHandler([config, startDelimiter, done](const kivsim::LoggedFrame& f) {
      if (f.fromMaster && !f.bytes.empty() && f.bytes[0] == startDelimiter && !done->exchange(true))
        config->terminateFlag = 1;
    });
  }
  size_t Requests() const { return line_->CountMasterFrames(kiv::frame::kSd2); }
  size_t Polls() const { return line_->CountMasterFrames(kiv::frame::kSd1); }

  std::unique_ptr<kivtest::SimLine> line_;
  JobData job_{12};
  std::unique_ptr<CLinkTestService> service_;
};

TEST_F(RequestCycle, TwoBusyPollsThenTheAnswer) {
  Open();
  line_->station().AddFault(Fault::Busy(2));
  EXPECT_EQ(service_->Execute(), 0);
  EXPECT_EQ(service_->GetLastKivError(), 0u);
  EXPECT_EQ(ToHex(service_->answer), "AB CD");
  // (The station judges the generic request by the request rule, so its
  // frame-count check does not apply to the segment rule here.)
  EXPECT_EQ(line_->MasterFcs(), (std::vector<uint8_t>{0x6C, 0x5C, 0x7C, 0x5C}));
}

// A multi-drop line: one simulator serves stations 2, 3 and 4; station 9 is
// absent (its request, 0x6C, is never acknowledged and no poll follows). The
// frame count follows each station: the request to 2 after the failure with 9
// carries 0x6C again, not the 0x5C that would repeat 2's last poll, and every
// station sees its own sequence (the simulator checks each strictly).
TEST_F(RequestCycle, MultiDropLineKeepsTheFrameCountPerStation) {
  kivtest::LineOptions options;
  options.station.addresses = {3, 4};
  Open(options);
  timing().ackTimeout = 50;
  const uint8_t order[] = {2, 9, 2, 3, 9, 4, 3, 2, 4};
  for (const uint8_t station : order) {
    SCOPED_TRACE(int{station});
    job_.stationAddress = station;
    CLinkTestService service(line_->port(), &job_);
    service.SetConfigData(line_->config());
    EXPECT_EQ(service.Execute(), station == 9 ? kiv::kResultFailed : kiv::kResultOk);
  }
  // Every request is the first of its exchange after a poll or a failure: 0x6C.
  size_t requests = 0;
  for (const Bytes& f : line_->MasterFrames()) {
    if (f.size() < 7 || f[0] != kiv::frame::kSd2) continue;
    ++requests;
    EXPECT_EQ(f[6], 0x6C) << "request " << requests << " to station " << int{f[4]};
  }
  EXPECT_EQ(requests, 11u);  // 9 is tried twice each time
  EXPECT_NO_VIOLATIONS(*line_);
}

// Two lines in CRC mode, where requests alternate 0x6C and 0x5C without
// polls: the requests on one line do not move the other line's count.
TEST(RequestCycleLines, EachLineKeepsItsOwnFrameCount) {
  kivtest::LineOptions a;
  a.crcMode = true;
  kivtest::LineOptions b = a;
  b.portNumber = a.portNumber + 1;
  kivtest::SimLine lineA(a), lineB(b);
  ASSERT_TRUE(lineA.Ready()) << lineA.Error();
  ASSERT_TRUE(lineB.Ready()) << lineB.Error();
  JobData job(12);
  job.masterAddress = 0;
  job.stationAddress = 2;
  for (int round = 0; round < 2; ++round) {
    for (kivtest::SimLine* line : {&lineA, &lineB}) {
      line->station().SetAppHook(linktest::EchoAnswer);
      CLinkTestService service(line->port(), &job);
      service.SetConfigData(line->config());
      EXPECT_EQ(service.Execute(), 0) << service.GetLastKivError();
    }
  }
  EXPECT_EQ(lineA.MasterFcs(), (std::vector<uint8_t>{0x6C, 0x5C}));
  EXPECT_EQ(lineB.MasterFcs(), (std::vector<uint8_t>{0x6C, 0x5C}));
  EXPECT_NO_VIOLATIONS(lineA);
  EXPECT_NO_VIOLATIONS(lineB);
}

TEST_F(RequestCycle, SilenceGivesThreePollsWithOneFcAnd263) {
  Open();
  line_->station().AddFault(Fault::Of(FaultKind::kNeverAnswer));
  EXPECT_EQ(service_->Execute(), kiv::kResultFailed);
  EXPECT_EQ(service_->GetLastKivError(), kiv::kErrMaxPollTimeouts);
  EXPECT_EQ(line_->MasterFcs(), (std::vector<uint8_t>{0x6C, 0x5C, 0x5C, 0x5C}));
  EXPECT_NO_VIOLATIONS(*line_);
}

TEST_F(RequestCycle, PollScripts) {
  struct Case {
    const char* script;  // B busy, S silent, then the answer
    int result;
    uint32_t code;
    size_t polls;
  };
  const Case cases[] = {
      {"SSBSS", 0, 0, 6},  // the silent count starts over after 0xE5
      {"SBSB", 0, 0, 5},
      {"SSS", kiv::kResultFailed, kiv::kErrMaxPollTimeouts, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Open();
    line_->station().AddFault(Fault::Polls(c.script));
    EXPECT_EQ(service_->Execute(), c.result);
    EXPECT_EQ(service_->GetLastKivError(), c.code);
    EXPECT_EQ(Polls(), c.polls);
    EXPECT_NO_VIOLATIONS(*line_);
  }
}

TEST_F(RequestCycle, MorePollsThanMaxPollsFail) {
  Open();
  timing().maxPolls = 3;
  line_->station().AddFault(Fault::Busy(10));
  EXPECT_EQ(service_->Execute(), kiv::kResultFailed);
  EXPECT_EQ(service_->GetLastKivError(), kiv::kErrMaxPolls);
  EXPECT_EQ(Polls(), 4u);  // the fourth poll exceeds the limit
}

TEST_F(RequestCycle, NoAcknowledgementGivesTwoSendsAnd282) {
  Open();
  line_->station().AddFault(Fault::NoAck(5));
  EXPECT_EQ(service_->Execute(), kiv::kResultFailed);
  EXPECT_EQ(service_->GetLastKivError(), kiv::kErrRequestRepeats);
  const auto frames = line_->MasterFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], frames[1]);  // the same frame, the same FC
  EXPECT_NO_VIOLATIONS(*line_);
}

TEST_F(RequestCycle, SecondSendAcknowledged) {
  Open();
  line_->station().AddFault(Fault::NoAck(1));
  EXPECT_EQ(service_->Execute(), 0);
  EXPECT_EQ(Requests(), 2u);
  EXPECT_EQ(service_->GetLastKivError(), 0u);
  EXPECT_NO_VIOLATIONS(*line_);
}

TEST_F(RequestCycle, NoTransmissionsAllowed) {
  for (bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "terminated" : "not terminated");
    Open();
    timing().maxRequestRepeats = 0;
    terminateFlag() = terminate ? 1 : 0;
    EXPECT_EQ(service_->Execute(), terminate ? kiv::kResultTerminated : kiv::kResultFailed);
    EXPECT_EQ(service_->GetLastKivError(),
              terminate ? kiv::kErrTerminated : kiv::kErrRequestRepeats);
    EXPECT_EQ(terminateFlag(), 0);
    EXPECT_TRUE(line_->MasterFrames().empty());
  }
}

TEST_F(RequestCycle, TerminateBeforeTheSend) {
  Open();
  terminateFlag() = 1;
  EXPECT_EQ(service_->Execute(), kiv::kResultTerminated);
  EXPECT_EQ(service_->GetLastKivError(), kiv::kErrTerminated);
  EXPECT_EQ(terminateFlag(), 0);
  EXPECT_TRUE(line_->MasterFrames().empty());
}

TEST_F(RequestCycle, TerminateWhileTheAcknowledgementIsMissing) {
  Open();
  line_->station().AddFault(Fault::NoAck(5));
  TerminateOnFrame(kiv::frame::kSd2);
  EXPECT_EQ(service_->Execute(), kiv::kResultTerminated);
  EXPECT_EQ(service_->GetLastKivError(), kiv::kErrTerminated);
  EXPECT_EQ(terminateFlag(), 0);
  EXPECT_EQ(Requests(), 1u);
}

TEST_F(RequestCycle, TerminateWhilePollingIsSeenOnlyAfterTheAnswer) {
  Open();
  line_->station().AddFault(Fault::Busy(3));
  TerminateOnFrame(kiv::frame::kSd1);
  EXPECT_EQ(service_->Execute(), 0);
  EXPECT_TRUE(line_->station().WaitUntil([&] { return terminateFlag() == 1; }, 1000));
  EXPECT_EQ(terminateFlag(), 1);  // left for the runner
}

struct AnswerCase {
  const char* name;
  Fault fault;
  int result;
  uint32_t code;
};

TEST_F(RequestCycle, AnswerChecks) {
  const AnswerCase cases[] = {
      {"stale PDU reference", Fault::Of(FaultKind::kStalePduRef), kiv::kResultFailed,
       kiv::kErrPduReference},
      {"protocol id", Fault::Of(FaultKind::kBadProtocolId), kiv::kResultFailed,
       kiv::kErrProtocolId},
      {"FC", Fault::Of(FaultKind::kWrongFc), kiv::kResultFailed, kiv::kErrAnswerFc},
      {"refused", Fault::Error(0x81, 0x04), kiv::kResultRefused, 0},
      {"refused by code only", Fault::Error(0x00, 0x07), kiv::kResultRefused, 0},
      {"truncated", Fault::Of(FaultKind::kTruncate), kiv::kResultFailed, kiv::kErrBodyTimeout},
      {"wrong FCS", Fault::Of(FaultKind::kBadFcs), kiv::kResultFailed, kiv::kErrFcs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    line_->station().AddFault(c.fault);
    EXPECT_EQ(service_->Execute(), c.result);
    EXPECT_EQ(service_->GetLastKivError(), c.code);
    EXPECT_EQ(Requests(), 1u);  // nothing is sent again after the acknowledgement
    if (c.result == kiv::kResultRefused) {
      EXPECT_EQ(job_.errorClass, c.fault.value1);
      EXPECT_EQ(job_.errorCode, c.fault.value2);
    }
    EXPECT_NO_VIOLATIONS(*line_);
  }
}

TEST_F(RequestCycle, AnswerWithAnotherFunctionCode) {
  Open();
  line_->station().SetAppHook([](const kivsim::Request&) {
    kivsim::Answer a;
    a.params = {0x78, 0x01};
    return std::optional<kivsim::Answer>(a);
  });
  EXPECT_EQ(service_->Execute(), kiv::kResultFailed);
  EXPECT_EQ(service_->GetLastKivError(), kiv::kErrFunctionCode);
}

TEST_F(RequestCycle, AnswerWhoseDataLengthRunsPastTheFrame) {
  Open();
  // The first poll is answered with a frame whose PDU header claims nine data
  // bytes that are not there.
  line_->AnswerFirstPollWith(
      kivtest::FromHex("68 00 00 68 00 02 08 32 03 00 00 00 00 00 02 00 09 00 00 77 01 00 16"));
  EXPECT_EQ(service_->Execute(), kiv::kResultFailed);
  EXPECT_EQ(service_->GetLastKivError(), kiv::kErrDataLength);
}

TEST_F(RequestCycle, CrcModeHasNoPollsAndAlternatesRequestFcs) {
  kivtest::LineOptions options;
  options.crcMode = true;
  Open(options);
  service_->requests = 3;
  EXPECT_EQ(service_->Execute(), 0) << service_->GetLastKivError();
  EXPECT_EQ(Polls(), 0u);
  EXPECT_EQ(line_->MasterFcs(), (std::vector<uint8_t>{0x6C, 0x5C, 0x6C}));
  EXPECT_EQ(ToHex(service_->answer), "AB CD");
  EXPECT_NO_VIOLATIONS(*line_);
}

// The host may change the line's modem flag and link mode in place while the
// worker runs a job; the worker reads each at its point of use. The values
// stay in plain mode (a modem line with link mode 1 or 2 behaves like a direct
// line), so every request still gets its answer.
TEST_F(RequestCycle, ModemFlagAndLinkModeChangedDuringTheExchanges) {
  Open();
  service_->requests = 20;
  ComConfigData* com = line_->config()->comConfig;
  std::atomic<bool> running{true};
  std::thread host([&] {
    for (int i = 0; running.load(); ++i) {
      com->modem = i % 2 == 0;
      com->modemConfig->linkMode = 1 + i % 2;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  const int result = service_->Execute();
  running = false;
  host.join();
  EXPECT_EQ(result, 0) << service_->GetLastKivError();
  EXPECT_EQ(Requests(), 20u);
  EXPECT_NO_VIOLATIONS(*line_);
}

// The variations the transfer services run.
TEST_F(RequestCycle, ReportTerminateBeforeSend) {
  Open();
  service_->options.terminate = kiv::TerminatePolicy::kReportBeforeSend;
  terminateFlag() = 1;
  EXPECT_EQ(service_->Execute(), kiv::kExchangeTerminate);
  EXPECT_EQ(terminateFlag(), 1);  // the caller decides
  EXPECT_TRUE(line_->MasterFrames().empty());
}

TEST_F(RequestCycle, ReportTransmissionsUsedUp) {
  Open();
  service_->options.reportRepeatsUsedUp = true;
  line_->station().AddFault(Fault::NoAck(5));
  EXPECT_EQ(service_->Execute(), kiv::kExchangeRepeatsUsedUp);
  EXPECT_EQ(service_->GetLastKivError(), kiv::kErrNoShortAck);
  EXPECT_EQ(Requests(), 2u);
}

TEST_F(RequestCycle, TerminateWhilePollingInTheBeginPhase) {
  for (const char* script : {"BBBBBBBBBB", "SSSSSSSSSS"}) {
    SCOPED_TRACE(script);
    Open();
    timing().maxPollTimeouts = 20;
    service_->options.terminate = kiv::TerminatePolicy::kBeforeSendAndWhilePolling;
    line_->station().AddFault(Fault::Polls(script));
    TerminateOnFrame(kiv::frame::kSd1);
    EXPECT_EQ(service_->Execute(), kiv::kResultTerminated);
    EXPECT_EQ(service_->GetLastKivError(), kiv::kErrTerminated);
    EXPECT_EQ(terminateFlag(), 0);
    EXPECT_EQ(Requests(), 1u);
    EXPECT_GE(Polls(), 1u);
    EXPECT_LE(Polls(), 3u);  // the poll loop was left, long before the script ran out
  }
}

// A segment request that is built but, the job being terminated, never sent
// leaves the last-FC byte as it was: the end request that follows takes its
// FC from the poll before it, not from the frame that never went out.
TEST_F(RequestCycle, RequestBuiltButNotSentLeavesTheFrameCount) {
  Open();
  ASSERT_EQ(service_->Execute(), 0);  // 6C, poll 5C
  service_->fcRule = kiv::FcRule::kSegment;
  service_->options.terminate = kiv::TerminatePolicy::kReportBeforeSend;
  terminateFlag() = 1;
  EXPECT_EQ(service_->Execute(), kiv::kExchangeTerminate);
  EXPECT_EQ(kiv::link::LastFc(line_->port(), 2, 0), 0x5C);
  service_->options.terminate = kiv::TerminatePolicy::kIgnore;
  EXPECT_EQ(service_->Execute(), 0) << service_->GetLastKivError();
  // (The station judges the generic request by the request rule, so its
  // frame-count check does not apply to the segment rule here.)
  EXPECT_EQ(line_->MasterFcs(), (std::vector<uint8_t>{0x6C, 0x5C, 0x7C, 0x5C}));
}

// The transfer services build their begin request before they look at the
// terminate request; terminated there, they send nothing and the next request
// still follows the frame-count rule.
TEST_F(RequestCycle, TransferTerminatedBeforeItsFirstFrameLeavesTheFrameCount) {
  const uint8_t types[] = {kJobUpload, kJobMMDownload, kJobMSDownload};
  for (uint8_t type : types) {
    SCOPED_TRACE(static_cast<int>(type));
    Open();
    ASSERT_EQ(service_->Execute(), 0);  // 6C, poll 5C
    uint8_t name[] = {'B', 'L', 'K'};
    uint8_t block[] = {1, 2, 3};
    JobData job(type);
    job.masterAddress = 0;
    job.stationAddress = 2;
    job.data.transfer.blockName = name;
    job.data.transfer.blockNameLength = sizeof name;
    if (type != kJobUpload) {
      job.data.transfer.blockData = block;
      job.data.transfer.blockDataLength = sizeof block;
      job.data.transfer.lengthText = block;
      job.data.transfer.lengthTextLength = 0;
    }
    std::unique_ptr<CService> transfer;
    if (type == kJobUpload) transfer = std::make_unique<CUploadService>(line_->port(), &job);
    if (type == kJobMMDownload) transfer = std::make_unique<CDownloadService>(line_->port(), &job);
    if (type == kJobMSDownload)
      transfer = std::make_unique<CMSDownloadService>(line_->port(), &job);
    transfer->SetConfigData(line_->config());
    terminateFlag() = 1;
    EXPECT_EQ(transfer->Execute(), kiv::kResultTerminated);
    transfer.reset();
    EXPECT_EQ(kiv::link::LastFc(line_->port(), 2, 0), 0x5C);
    EXPECT_EQ(service_->Execute(), 0) << service_->GetLastKivError();
    EXPECT_EQ(line_->MasterFcs(), (std::vector<uint8_t>{0x6C, 0x5C, 0x6C, 0x5C}));
    EXPECT_NO_VIOLATIONS(*line_);
  }
}

// The station acknowledges and then only drips noise, which holds each poll's
// hunt; a termination request ends the hunt at the next byte, and the job
// ends as terminated (or reports it, in a transfer's segment phase) instead of
// going on to the polls' limits.
TEST_F(RequestCycle, TerminateWhileNoiseHoldsThePoll) {
  struct Case {
    kiv::TerminatePolicy policy;
    int result;
    uint8_t flagAfter;
  };
  const Case cases[] = {
      {kiv::TerminatePolicy::kBeforeSend, kiv::kResultTerminated, 0},
      {kiv::TerminatePolicy::kReportBeforeSend, kiv::kExchangeTerminate, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    Open();
    timing().maxPollTimeouts = 20;
    service_->options.terminate = c.policy;
    line_->station().AddFault(Fault::Of(FaultKind::kNeverAnswer));
    int result = 0;
    const auto start = std::chrono::steady_clock::now();
    {
      // Terminated at the third byte, 80 ms in: the request was acknowledged
      // long before.
      linktest::NoiseDrip drip(line_->station(), line_->config(), 3);
      result = service_->Execute();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(terminateFlag(), c.flagAfter);
    EXPECT_EQ(Requests(), 1u);
    EXPECT_LT(took, std::chrono::milliseconds(350));  // before the hunt's own bound
  }
}

TEST_F(RequestCycle, EndPhaseIgnoresTerminate) {
  Open();
  service_->options.terminate = kiv::TerminatePolicy::kIgnore;
  terminateFlag() = 1;
  EXPECT_EQ(service_->Execute(), 0);
  EXPECT_EQ(terminateFlag(), 1);
}

TEST_F(RequestCycle, TelegramResultsPassedOn) {
  Open();
  service_->options.passTelegramResults = true;
  line_->station().AddFault(Fault::Of(FaultKind::kTruncate));
  EXPECT_EQ(service_->Execute(), kiv::kResultBodyTimeout);
  EXPECT_EQ(service_->GetLastKivError(), kiv::kErrBodyTimeout);
}

TEST(ServiceBase, WaitTimerPausesForTheIntervalOfTheLine) {
  ConfigData config;
  config.timing->pollInterval = 30;
  config.timing->modemPollInterval = 60;
  CService service(nullptr, nullptr);
  service.SetConfigData(&config);
  for (bool modem : {false, true}) {
    config.comConfig->modem = modem;
    const auto start = std::chrono::steady_clock::now();
    service.WaitTimer();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(modem ? 60 : 30));
    EXPECT_LT(took, std::chrono::milliseconds(modem ? 60 + 50 : 30 + 50));
  }
}

TEST(ServiceBase, TrailerLengthOnlyInCrcMode) {
  ConfigData config;
  CService service(nullptr, nullptr);
  service.SetConfigData(&config);
  config.comConfig->modemConfig->linkMode = 0;
  EXPECT_EQ(service.TrailerLength(), 0);  // CRC mode needs a modem line
  config.comConfig->modem = true;
  EXPECT_EQ(service.TrailerLength(), 2);
  config.comConfig->modemConfig->linkMode = 1;
  EXPECT_EQ(service.TrailerLength(), 0);
}

}  // namespace
