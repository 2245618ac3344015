// The helpers for station-driven exchanges (AwaitStationTelegram, SendAnswer)
// and the begin-phase options, run as a small target-driven download against
// the simulated station.
#include <gtest/gtest.h>

#include <memory>

#include "ConfigData.h"
#include "JobData.h"
#include "LinkTestTelegrams.h"
#include "Service.h"
#include "SimLine.h"

namespace {

using kivtest::Bytes;
using linktest::CLinkTestReq;
using linktest::CLinkTestRes;

// A telegram the station sends of its own accord (PDU type 1, no error bytes).
class CLinkTestIncoming : public CTelegram {
 public:
  CLinkTestIncoming(SerialPort* port, ConfigData* config)
      : CTelegram(port, config, "LinkTestIncoming_ReadEvent", "LinkTestIncoming_WriteEvent") {}
};

// An answer of the master's: a response PDU with the payload it is given.
class CLinkTestAnswer : public CResTelegram {
 public:
  CLinkTestAnswer(SerialPort* port, ConfigData* config)
      : CResTelegram(port, config, "LinkTestAnswer_ReadEvent", "LinkTestAnswer_WriteEvent") {}
  // SendFrame calls the lambda for the payload alone, so the header fields must already agree with
  // payload.size() when Send is called.
  int Send() override {
    return SendFrame([this](kiv::FrameWriter& out) {
      out.Bytes(payload.data(), static_cast<uint32_t>(payload.size()));
    });
  }
  Bytes payload;
};

class CDownloadLikeService : public CService {
 public:
  using CService::CService;

  // Runs three phases and returns at the first non-zero result: the master's begin request, then
  // one station request and one answer per segment, then the end request and its answer.
  int Execute() override {
    const uint8_t n = static_cast<uint8_t>(name.size());
    {
      CLinkTestReq begin(port_, config_);
      CLinkTestRes beginAnswer(port_, config_);
      // The parameter length counts the nine fixed bytes, from 0x1A to n, plus the name: 9 + 3 =
      // 12 for "BLK". It must match the payload filled in below.
      if (!InitRequest(begin, kiv::FcRule::kRequest, 1, static_cast<uint16_t>(9 + n), 0))
        return Fail(kiv::kErrBuildException);
      begin.payload = {0x1A, 0, 0, 0, 0, 0, 0, 0, n};
      begin.payload.insert(begin.payload.end(), name.begin(), name.end());
      kiv::ExchangeOptions options;
      options.terminate = kiv::TerminatePolicy::kBeforeSendAndWhilePolling;
      options.passTelegramResults = true;
      const auto& layout = kiv::answer::Of(kiv::answer::Function::kDownloadBegin);
      const int result = Exchange(begin, beginAnswer, options, layout,
                                  [&] { return UsualEvaluation(beginAnswer, layout); });
      if (result != 0) return result;
    }
    size_t handedOut = 0;
    // The body runs at least once, so an empty block would still be answered with one segment of
    // no data and more = 0.
    for (bool more = true; more;) {
      CLinkTestIncoming request(port_, config_);
      CLinkTestAnswer answer(port_, config_);
      int result = AwaitStationTelegram(
          request, {}, kiv::answer::Of(kiv::answer::Function::kDownloadSegmentRequest),
          [&] { return Judge(request, 0x1B); });
      if (result != 0) return result;
      // At most 212 bytes go out per segment; the 300-byte test block is cut into 212 and 88.
      const size_t slice = std::min<size_t>(212, block.size() - handedOut);
      // Decided before handedOut moves on: 0 + 212 < 300 gives true, 212 + 88 < 300 gives false
      // and ends the loop after this answer.
      more = handedOut + slice < block.size();
      // Two parameter bytes (0x1B and the more flag) and a data section of four leading bytes plus
      // the slice, so 216 and then 92. The two zeros that open the payload count in neither
      // length.
      if (!InitRequest(answer, kiv::FcRule::kSegment, 3, 2, static_cast<uint16_t>(4 + slice), 2))
        return Fail(kiv::kErrBuildException);
      // Assigned after InitRequest so that the answer carries the reference of the station's
      // request, whatever InitRequest left there.
      answer.pduReference = request.pduReference;
      answer.payload = {
          0,    0,   0x1B, static_cast<uint8_t>(more ? 1 : 0), 0, static_cast<uint8_t>(slice),
          0x00, 0xFB};
      answer.payload.insert(answer.payload.end(), block.begin() + handedOut,
                            block.begin() + handedOut + slice);
      handedOut += slice;
      result = SendAnswer(answer);
      if (result != 0) return result;
    }
    CLinkTestIncoming end(port_, config_);
    CLinkTestAnswer endAnswer(port_, config_);
    kiv::AwaitOptions options;
    options.passPollResult = false;
    int result = AwaitStationTelegram(end, options,
                                      kiv::answer::Of(kiv::answer::Function::kDownloadEndRequest),
                                      [&] { return Judge(end, 0x1C); });
    if (result != 0) return result;
    // The only parameter is the function code 0x1C and there is no data, hence the lengths 1 and
    // 0.
    if (!InitRequest(endAnswer, kiv::FcRule::kSegment, 3, 1, 0, 2))
      return Fail(kiv::kErrBuildException);
    endAnswer.pduReference = end.pduReference;
    endAnswer.payload = {0, 0, 0x1C};
    return SendAnswer(endAnswer);
  }

  // Passed as the judging step to AwaitStationTelegram. The header fields are checked before the
  // payload is touched, and PayloadAt gives null when the byte is not there. The FC expected is
  // that of a response, although the PDU is a request, because the station can only send it as the
  // reply to a poll.
  int Judge(const CTelegram& request, uint8_t functionCode) {
    if (request.pduType != 1) return Fail(kiv::kErrSegmentPduType);
    if (request.fc != kiv::frame::kFcResponse) return Fail(kiv::kErrAnswerFc);
    const uint8_t* code = request.PayloadAt(kiv::frame::kOffsetPayload, 1);
    if (code == nullptr) return Fail(kiv::kErrReadWait);
    if (*code != functionCode) return Fail(kiv::kErrFunctionCode);
    return kiv::kAnswerAccepted;
  }

  // Its size is sent as a single byte.
  Bytes name;
  Bytes block;
};

class StationDriven : public ::testing::Test {
 protected:
  void Open() {
    line_ = std::make_unique<kivtest::SimLine>();
    ASSERT_TRUE(line_->Ready()) << line_->Error();
    job_.masterAddress = 0;
    job_.stationAddress = 2;
    service_ = std::make_unique<CDownloadLikeService>(line_->port(), &job_);
    service_->SetConfigData(line_->config());
    service_->name = {'B', 'L', 'K'};
    // 300 bytes force a second segment. The values step by 7 modulo 256, so a lost or shifted
    // slice shows when the blocks are compared.
    for (int i = 0; i < 300; ++i) service_->block.push_back(static_cast<uint8_t>(i * 7));
  }
  // Members are destroyed in reverse order, so the service goes before the job and the line it
  // points to.
  std::unique_ptr<kivtest::SimLine> line_;
  JobData job_{1};
  std::unique_ptr<CDownloadLikeService> service_;
};

TEST_F(StationDriven, StationRequestsAreAwaitedAndAnswered) {
  Open();
  line_->station().AddFault(kivsim::Fault::Busy(2));
  ASSERT_EQ(service_->Execute(), 0) << service_->GetLastKivError();
  EXPECT_EQ(line_->station().GetBlock(service_->name), service_->block);
  EXPECT_EQ(line_->station().Transfers().tdDownloads, 1u);
  EXPECT_NO_VIOLATIONS(*line_);
}

TEST_F(StationDriven, UnacknowledgedAnswerGivesUpAfterMaxResponseRepeats) {
  Open();
  line_->config()->timing->maxResponseRepeats = 3;
  // Request 1 is the begin request; request 2 the first answer of the master.
  line_->station().AddFault(kivsim::Fault::NoAck(10, 2));
  // Ten missing acknowledgements outlast the three sends allowed, so SendAnswer fails and Execute
  // returns from inside the segment loop.
  EXPECT_EQ(service_->Execute(), kiv::kResultFailed);
  EXPECT_EQ(service_->GetLastKivError(), kiv::kErrNoShortAck);
  // The begin request once, then the first answer three times; the second segment is never
  // reached.
  EXPECT_EQ(line_->CountMasterFrames(kiv::frame::kSd2), 1u + 3u);
  EXPECT_NO_VIOLATIONS(*line_);
}

}  // namespace
