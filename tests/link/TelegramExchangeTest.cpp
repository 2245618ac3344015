// The telegram operations end to end: a simulated station on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "ConfigData.h"
#include "Event.h"
#include "FdlStatusReq.h"
#include "FrameCounts.h"
#include "FrameTrace.h"
#include "LinkTestTelegrams.h"
#include "SimLine.h"

namespace {

using kivsim::Fault;
using kivsim::FaultKind;
using kivtest::Bytes;
using kivtest::FromHex;
using kivtest::ToHex;
using linktest::CLinkTestReq;
using linktest::CLinkTestRes;
using linktest::NoiseDrip;

constexpr uint8_t kStation = 2;
constexpr uint8_t kMaster = 0;

// Holds a request and a response telegram on one simulated line. A test sends the request, waits
// for the acknowledgement, polls for the start of the answer and reads the rest, calling each step
// itself so that it can check the result of each.
class TelegramLine : public ::testing::Test {
 protected:
  // Rows of a table open a fresh line each: the old one goes first (one
  // station per port number, one telegram per event name at a time).
  void Open(const kivtest::LineOptions& options = {}) {
    response_.reset();
    request_.reset();
    line_.reset();
    line_ = std::make_unique<kivtest::SimLine>(options);
    ASSERT_TRUE(line_->Ready()) << line_->Error();
    line_->station().SetAppHook(linktest::EchoAnswer);
    request_ = std::make_unique<CLinkTestReq>(line_->port(), line_->config());
    response_ = std::make_unique<CLinkTestRes>(line_->port(), line_->config());
    // The addresses are given as the master sends them, station first, which is how they stand in
    // the poll. In the answer they arrive the other way round.
    response_->destinationAddress = kStation;
    response_->sourceAddress = kMaster;
  }

  // Builds the request as a service would, with payload 77 01.
  void Build(Bytes payload = {0x77, 0x01}) {
    CLinkTestReq& r = *request_;
    r.InitFrameConstants();
    r.destinationAddress = kStation;
    r.sourceAddress = kMaster;
    // The FC follows from the last one used with this station; on a fresh line that gives 0x6C.
    r.fc = kiv::RequestFcAfter(kiv::link::LastFc(line_->port(), kStation, kMaster));
    r.pduType = 1;
    r.parameterLength = static_cast<uint16_t>(payload.size());
    r.dataLength = 0;
    // 19 is the frame without payload: 4 start bytes, 3 for the addresses and FC, 10 of PDU
    // header, FCS and end delimiter. Two payload bytes make 21. The CRC trailer is not counted,
    // and the field is one byte wide, so a payload above 236 bytes would wrap.
    r.length = static_cast<uint8_t>(19 + payload.size());
    r.RandomPduRef();
    r.trailerLength = kiv::IsCrcMode(line_->config()) ? 2 : 0;
    r.payload = payload;
  }

  // Brings the line to the point where a poll makes sense. Faults have to be added to the station
  // before this call.
  void SendAcknowledged() {
    Build();
    ASSERT_EQ(request_->Send(), 0) << request_->GetLastKivError();
    ASSERT_EQ(request_->WaitForShortAck(), kiv::kResultAcknowledged);
  }

  std::unique_ptr<kivtest::SimLine> line_;
  std::unique_ptr<CLinkTestReq> request_;
  std::unique_ptr<CLinkTestRes> response_;
  // Poll stores the four start bytes of the answer here and ReadResponse goes on from them, so the
  // same buffer must be passed to both.
  uint8_t header_[4] = {};
};

// Collects what the frame trace sees.
struct TraceLog {
  // Held while a chunk is appended. The tests read chunks without it, but only after the trace has
  // been detached.
  std::mutex mutex;
  // The flag is true for bytes the master wrote. A frame may be spread over several chunks, so the
  // tests join them by direction before comparing.
  std::vector<std::pair<bool, Bytes>> chunks;
  // A static function because the trace takes a plain function pointer; the log comes back through
  // context. The bytes are copied into the log.
  static void Handler(void* context, int fromMaster, const uint8_t* bytes, uint32_t count) {
    auto* self = static_cast<TraceLog*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->chunks.emplace_back(fromMaster != 0, Bytes(bytes, bytes + count));
  }
};

TEST_F(TelegramLine, RequestPollAndAnswer) {
  Open();
  TraceLog trace;
  KivSetFrameTrace(&TraceLog::Handler, &trace);
  SendAcknowledged();
  ASSERT_EQ(response_->Poll(header_, false), kiv::kResultOk);
  ASSERT_EQ(response_->ReadResponse(header_), kiv::kResultOk) << response_->GetLastKivError();
  // Detached before the log is read, and before it goes out of scope while the trace still points
  // to it.
  KivSetFrameTrace(nullptr, nullptr);

  EXPECT_EQ(response_->fc, kiv::frame::kFcResponse);
  EXPECT_EQ(response_->protocolId, kiv::frame::kProtocolId);
  EXPECT_EQ(response_->pduReference, request_->pduReference);
  // The 19 fixed bytes, two error bytes, two echoed parameters and the data AB CD: 25 in all.
  EXPECT_EQ(response_->length, 19 + 2 + 2 + 2);
  ASSERT_TRUE(response_->ReadErrorBytes());
  EXPECT_EQ(response_->errorClass, 0);
  EXPECT_EQ(response_->errorCode, 0);
  uint8_t echo = 0;
  ASSERT_TRUE(response_->Parameter(0, &echo));
  EXPECT_EQ(echo, 0x77);
  const uint8_t* data = response_->DataSection(kiv::frame::kOffsetResponseParameters);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(ToHex(data, response_->dataLength), "AB CD");
  // Beyond the payload nothing is handed out: the FCS and ED are not data.
  EXPECT_FALSE(response_->PayloadHas(23, 1));
  // Counted from the first parameter, index 4 is past two parameters and two data bytes and lands
  // on the FCS, the same byte as offset 23 above.
  EXPECT_FALSE(response_->Parameter(4, &echo));

  const auto frames = line_->MasterFrames();
  ASSERT_EQ(frames.size(), 2u);
  const uint16_t ref = request_->pduReference;
  // The two length bytes and the FCS are left as zero for RepairFrame to fill in; the PDU
  // reference is random, so it is taken from the request, high byte first.
  Bytes expected = FromHex("68 00 00 68 02 00 6C 32 01 00 00");
  expected.push_back(static_cast<uint8_t>(ref >> 8));
  expected.push_back(static_cast<uint8_t>(ref & 0xFF));
  for (uint8_t b : FromHex("00 02 00 00 77 01 00 16")) expected.push_back(b);
  EXPECT_EQ(ToHex(frames[0]), ToHex(kivtest::RepairFrame(expected)));
  // The poll's check byte is the sum of the addresses and the FC: 02 + 00 + 5C = 5E.
  EXPECT_EQ(ToHex(frames[1]), "10 02 00 5C 5E 16");

  // The trace saw both frames whole, and every byte that was read.
  Bytes written, read;
  for (const auto& [fromMaster, bytes] : trace.chunks)
    (fromMaster ? written : read)
        .insert((fromMaster ? written : read).end(), bytes.begin(), bytes.end());
  Bytes both = frames[0];
  both.insert(both.end(), frames[1].begin(), frames[1].end());
  EXPECT_EQ(ToHex(written), ToHex(both));
  EXPECT_EQ(read.size(), 1u + response_->length);  // E5 and the answer
  EXPECT_EQ(read[0], kiv::frame::kSc);
  EXPECT_NO_VIOLATIONS(*line_);
}

// A poll answered with 0xE5 counts as delivered, so the next one is a new poll and toggles the
// frame-count bit 0x20: 0x5C becomes 0x7C.
TEST_F(TelegramLine, ShortAckToPollAndNewPollFc) {
  Open();
  line_->station().AddFault(Fault::Busy(1));
  SendAcknowledged();
  EXPECT_EQ(response_->Poll(header_, false), kiv::kResultShortAck);
  ASSERT_EQ(response_->Poll(header_, false), kiv::kResultOk);
  ASSERT_EQ(response_->ReadResponse(header_), kiv::kResultOk);
  EXPECT_EQ(line_->MasterFcs(), (std::vector<uint8_t>{0x6C, 0x5C, 0x7C}));
  EXPECT_EQ(kiv::link::LastFc(line_->port(), kStation, kMaster), 0x7C);
  EXPECT_NO_VIOLATIONS(*line_);
}

// After silence the master cannot know whether its poll arrived. Passing true repeats it with the
// same FC, so the station can tell a repetition from a new poll.
TEST_F(TelegramLine, SilentPollIsRepeatedWithItsFc) {
  Open();
  line_->station().AddFault(Fault::Silent(1));
  SendAcknowledged();
  // Cleared first, so that the zero below proves the silent poll stored nothing.
  response_->SetLastKivError(0);
  EXPECT_EQ(response_->Poll(header_, false), kiv::kResultNoAnswer);
  EXPECT_EQ(response_->GetLastKivError(), 0u);  // silence stores no code
  ASSERT_EQ(response_->Poll(header_, true), kiv::kResultOk);
  ASSERT_EQ(response_->ReadResponse(header_), kiv::kResultOk);
  EXPECT_EQ(line_->MasterFcs(), (std::vector<uint8_t>{0x6C, 0x5C, 0x5C}));
  EXPECT_NO_VIOLATIONS(*line_);
}

TEST_F(TelegramLine, NoiseBeforeTheAnswerIsSkipped) {
  Open();
  line_->station().AddFault(Fault::Of(FaultKind::kNoise, 0, 5));
  SendAcknowledged();
  ASSERT_EQ(response_->Poll(header_, false), kiv::kResultOk);
  EXPECT_EQ(response_->ReadResponse(header_), kiv::kResultOk);
  EXPECT_NO_VIOLATIONS(*line_);
}

TEST_F(TelegramLine, InconsistentStartIsRejected) {
  Open();
  // A one-byte parameter block makes LE 0x10; the fault sends LEr 0x11.
  line_->station().SetAppHook([](const kivsim::Request& r) {
    kivsim::Answer a;
    a.params = {r.params[0]};
    return std::optional<kivsim::Answer>(a);
  });
  line_->station().AddFault(Fault::Of(FaultKind::kLeMismatch));
  SendAcknowledged();
  // Attached only after the acknowledgement has been read, so the log holds nothing but what Poll
  // reads.
  TraceLog trace;
  KivSetFrameTrace(&TraceLog::Handler, &trace);
  EXPECT_EQ(response_->Poll(header_, false), kiv::kResultTimeout);
  KivSetFrameTrace(nullptr, nullptr);
  EXPECT_EQ(response_->GetLastKivError(), kiv::kErrReadWait);
  Bytes read;
  for (const auto& [fromMaster, bytes] : trace.chunks)
    if (!fromMaster) read.insert(read.end(), bytes.begin(), bytes.end());
  // Poll gives up on the four start bytes alone; the body of the answer is not read.
  EXPECT_EQ(ToHex(read), "68 10 11 68");
  EXPECT_NO_VIOLATIONS(*line_);
}

struct AnswerFault {
  const char* name;
  FaultKind kind;
  // Tells which call must report the fault. Errors in the start bytes end Poll; errors in the
  // addresses, the check byte, the end or the length actually received show only once the body is
  // read.
  bool failsInPoll;  // else in ReadResponse
  int result;
  uint32_t code;
  // Passed on to the fault as its amount, for instance 600 bytes of noise; rows that need none
  // leave it at 0.
  uint32_t amount = 0;
};

TEST_F(TelegramLine, FaultyAnswers) {
  const AnswerFault cases[] = {
      {"LE above 249", FaultKind::kOversizeLe, true, kiv::kResultTimeout, kiv::kErrReadWait},
      // A frame too short to hold the PDU header is no valid start either.
      {"LE below the PDU header", FaultKind::kOversizeLe, true, kiv::kResultTimeout,
       kiv::kErrReadWait, 10},
      {"FCS", FaultKind::kBadFcs, false, kiv::kResultFailed, kiv::kErrFcs},
      {"end delimiter", FaultKind::kBadEnd, false, kiv::kResultFailed, kiv::kErrEndDelimiter},
      {"other master", FaultKind::kBadDa, false, kiv::kResultFailed, kiv::kErrAddress},
      {"other station", FaultKind::kBadSa, false, kiv::kResultFailed, kiv::kErrAddress},
      {"truncated", FaultKind::kTruncate, false, kiv::kResultBodyTimeout, kiv::kErrBodyTimeout},
      // Noise without end cannot hold the hunt for the start forever.
      {"endless noise", FaultKind::kNoise, true, kiv::kResultTimeout, kiv::kErrReadWait, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    line_->station().AddFault(Fault::Of(c.kind, 0, c.amount));
    SendAcknowledged();
    const int polled = response_->Poll(header_, false);
    // When Poll fails there is no valid start in header_, so ReadResponse is not called.
    if (c.failsInPoll) {
      EXPECT_EQ(polled, c.result);
    } else {
      ASSERT_EQ(polled, kiv::kResultOk);
      EXPECT_EQ(response_->ReadResponse(header_), c.result);
    }
    EXPECT_EQ(response_->GetLastKivError(), c.code);
    EXPECT_NO_VIOLATIONS(*line_);
  }
}

// Send reports success because it only writes; the missing acknowledgement shows in the wait.
// Plain silence gives kErrReadTimeout, whereas noise that never turns into an answer gives
// kErrReadWait.
TEST_F(TelegramLine, MissingShortAckTimesOut) {
  Open();
  line_->station().AddFault(Fault::NoAck(1));
  Build();
  ASSERT_EQ(request_->Send(), 0);
  EXPECT_EQ(request_->WaitForShortAck(), kiv::kResultTimeout);
  EXPECT_EQ(request_->GetLastKivError(), kiv::kErrReadTimeout);
}

// Fills the line (nobody drains it) until a write moves nothing.
void FillLine(kiv::platform::SerialPort* port) {
  kiv::platform::Event* event = kiv::platform::CreateNamedEvent("", false);
  ASSERT_NE(event, nullptr);
  const Bytes filler(4096, 0x00);
  // A short write timeout lets a write on the full line come back with nothing moved instead of
  // blocking.
  ASSERT_EQ(port->SetTimeouts(0, 20), 0);
  // Starts at 1 only to enter the loop. The bound of 1000 writes, about 4 MB, keeps the test from
  // running forever if something drains the line.
  uint32_t moved = 1;
  for (int i = 0; i < 1000 && moved > 0; ++i) {
    kiv::platform::SystemError error = 0;
    ASSERT_NE(port->StartWrite(filler.data(), static_cast<uint32_t>(filler.size()), event, &error),
              kiv::platform::IoStart::kFailed);
    ASSERT_EQ(kiv::platform::WaitForEvent(event, 1000), kiv::platform::WaitResult::kSignaled);
    // Reset before the next write, so that a signal left from this one cannot satisfy the next
    // wait.
    kiv::platform::ResetEvent(event);
    ASSERT_TRUE(port->WriteResult(&moved, &error));
  }
  kiv::platform::CloseEvent(event);
  // Tells a full line from a loop that merely used up its 1000 writes.
  ASSERT_EQ(moved, 0u);
}

// A write that does not move the whole frame is a send failure (1, 514), on a
// line that takes none of it: the request, the poll, the link-status request;
// also without a configured limit (timeout 0), where the write still lets go
// when the job is terminated.
TEST_F(TelegramLine, WriteThatMovesNotTheWholeFrameFailsWith514) {
  enum class Op { kSend, kPoll, kStatus };
  enum class Terminate { kNo, kBefore, kWhileWriting };
  struct Case {
    const char* name;
    Op op;
    // Used for the send, response and status timeouts alike; 0 means no limit, so such a row can
    // end only through the terminate flag.
    int32_t timeoutMs;
    Terminate terminate;
  };
  const Case cases[] = {
      {"request within sendTimeout", Op::kSend, 50, Terminate::kNo},
      {"poll within responseTimeout", Op::kPoll, 50, Terminate::kNo},
      {"status request within statusTimeout", Op::kStatus, 50, Terminate::kNo},
      {"request without limit, terminated before", Op::kSend, 0, Terminate::kBefore},
      {"request without limit, terminated while writing", Op::kSend, 0, Terminate::kWhileWriting},
      {"poll without limit, terminated while writing", Op::kPoll, 0, Terminate::kWhileWriting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LineOptions options;
    options.startStation = false;  // nobody drains the line
    Open(options);
    FillLine(line_->port());
    // A failed ASSERT inside FillLine leaves only that function, so the test has to stop itself.
    if (HasFatalFailure()) return;
    ConfigData* config = line_->config();
    config->timing->sendTimeout = c.timeoutMs;
    config->timing->responseTimeout = c.timeoutMs;
    config->timing->statusTimeout = c.timeoutMs;
    if (c.terminate == Terminate::kBefore) config->terminateFlag = 1;
    Build();
    CFdlStatusReq status(line_->port(), config);
    status.destinationAddress = kStation;
    status.sourceAddress = kMaster;
    const auto start = std::chrono::steady_clock::now();
    // Plays the host that terminates the job from another thread. The 100 ms give the write time
    // to start and block on the full line.
    std::thread host;
    if (c.terminate == Terminate::kWhileWriting) {
      host = std::thread([config] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        config->terminateFlag = 1;
      });
    }
    int result = 0;
    uint8_t statusByte = 0;
    // Follows the telegram that runs the operation, since each telegram keeps its own error code.
    CTelegram* telegram = request_.get();
    switch (c.op) {
      case Op::kSend: result = request_->Send(); break;
      case Op::kPoll:
        result = response_->Poll(header_, false);
        telegram = response_.get();
        break;
      case Op::kStatus:
        result = status.QueryStatus(statusByte);
        telegram = &status;
        break;
    }
    // Taken before the join, so waiting for the host thread does not count.
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined within the row, because the thread uses the config of a line that the next Open
    // destroys.
    if (host.joinable()) host.join();
    config->terminateFlag = 0;
    EXPECT_EQ(result, kiv::kResultFailed);
    // Termination gets no code of its own here: a write cut short by the flag reports the same
    // failure as one that ran into its timeout.
    EXPECT_EQ(telegram->GetLastKivError(), kiv::kErrWriteTimeout);
    EXPECT_LT(took, std::chrono::milliseconds(1000));
  }
}

// Noise cannot hold a hunt for an answer's first byte beyond twice its
// per-byte timeout (3, 515); a termination request ends the hunt at the next
// byte, as if nothing had come (the acknowledgement: 3, 516; a poll or status
// query: 7, no code).
TEST_F(TelegramLine, DrippingNoiseEndsTheHuntWithinTwiceItsTimeout) {
  enum class Op { kAck, kPoll, kStatus };
  struct Case {
    const char* name;
    Op op;
    bool terminate;
    int result;
    uint32_t code;
  };
  const Case cases[] = {
      {"acknowledgement", Op::kAck, false, kiv::kResultTimeout, kiv::kErrReadWait},
      {"answer start", Op::kPoll, false, kiv::kResultTimeout, kiv::kErrReadWait},
      {"status reply", Op::kStatus, false, kiv::kResultTimeout, kiv::kErrReadWait},
      {"acknowledgement, terminated", Op::kAck, true, kiv::kResultTimeout, kiv::kErrReadTimeout},
      {"answer start, terminated", Op::kPoll, true, kiv::kResultNoAnswer, 0},
      {"status reply, terminated", Op::kStatus, true, kiv::kResultNoAnswer, 0},
  };
  constexpr int kTimeoutMs = 200;  // the fast timing's ack, response and status timeouts
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    ConfigData* config = line_->config();
    CFdlStatusReq status(line_->port(), config);
    status.destinationAddress = kStation;
    status.sourceAddress = kMaster;
    CTelegram* telegram = request_.get();
    // Brings each operation to the point where it waits for a first byte that the station will not
    // send, so that the hunt meets nothing but noise.
    switch (c.op) {
      case Op::kAck:
        line_->station().AddFault(Fault::NoAck(1));
        Build();
        ASSERT_EQ(request_->Send(), 0);
        break;
      case Op::kPoll:
        line_->station().AddFault(Fault::Of(FaultKind::kNeverAnswer));
        SendAcknowledged();
        telegram = response_.get();
        break;
      case Op::kStatus: {
        Fault silent = Fault::Of(FaultKind::kStatusSilent);
        silent.requests = 0;
        line_->station().AddFault(silent);
        telegram = &status;
        break;
      }
    }
    // The terminated poll and status rows expect 0, which must mean that the hunt stored no code,
    // not that an old one was missed.
    telegram->SetLastKivError(0);
    int result = 0;
    const auto start = std::chrono::steady_clock::now();
    {
      // With 2 the drip sets the terminate flag at its second byte, with 0 it leaves the flag
      // alone. The inner scope ends the drip before the results are checked and before the next
      // row replaces the line.
      NoiseDrip drip(line_->station(), config, c.terminate ? 2 : 0);
      uint8_t statusByte = 0;
      switch (c.op) {
        case Op::kAck: result = request_->WaitForShortAck(); break;
        case Op::kPoll: result = response_->Poll(header_, false); break;
        case Op::kStatus: result = status.QueryStatus(statusByte); break;
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    config->terminateFlag = 0;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(telegram->GetLastKivError(), c.code);
    if (c.terminate) {
      // A terminated hunt must end before 350 ms, while one ended by the noise bound must take
      // from 350 to below 650 ms. The ranges do not overlap, so a hunt that ignored the flag and
      // ran its full 400 ms would fail here.
      EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs + 150));
    } else {
      EXPECT_GE(took, std::chrono::milliseconds(2 * kTimeoutMs - 50));
      EXPECT_LT(took, std::chrono::milliseconds(2 * kTimeoutMs + 250));
    }
  }
}

TEST_F(TelegramLine, LineClosedInTheMiddleOfAnAnswerFailsPromptly) {
  Open();
  // Both timeouts are raised far above the 1500 ms limit checked at the end, so a call that merely
  // waited for its timeout cannot pass as a prompt failure.
  line_->config()->timing->responseTimeout = 3000;
  line_->config()->timing->bodyTimeout = 3000;
  line_->station().AddFault(Fault::Of(FaultKind::kCloseLine, 0, 8));
  SendAcknowledged();
  // The hang-up may overtake the bytes that came before it; and when the rest
  // of the answer is read, the bytes that came before the hang-up are
  // delivered first, so the read may end short (5, 279) before the device's
  // failure (2, its system code) shows. Either way it ends at once.
  const auto start = std::chrono::steady_clock::now();
  int result = response_->Poll(header_, false);
  // Poll may already have seen the hang-up; only when it got a complete start is there a body to
  // read.
  if (result == kiv::kResultOk) result = response_->ReadResponse(header_);
  if (result == kiv::kResultBodyTimeout) {
    EXPECT_EQ(response_->GetLastKivError(), kiv::kErrBodyTimeout);
  } else {
    EXPECT_EQ(result, kiv::kResultSystem);
    EXPECT_NE(response_->GetLastKivError(), 0u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(TelegramLine, CrcModeTrailerBothWaysWithoutPollsOrAck) {
  kivtest::LineOptions options;
  options.crcMode = true;
  Open(options);
  Build();
  ASSERT_EQ(request_->Send(), 0);
  // Succeeds although the station sends no acknowledgement in CRC mode. Poll likewise writes
  // nothing and only waits for the start of the answer, which is why the last FC stays that of the
  // request.
  EXPECT_EQ(request_->WaitForShortAck(), kiv::kResultAcknowledged);
  ASSERT_EQ(response_->Poll(header_, false), kiv::kResultOk);
  ASSERT_EQ(response_->ReadResponse(header_), kiv::kResultOk) << response_->GetLastKivError();
  EXPECT_EQ(kiv::link::LastFc(line_->port(), kStation, kMaster), 0x6C);  // no poll was written

  const auto frames = line_->MasterFrames();
  ASSERT_EQ(frames.size(), 1u);
  const Bytes& f = frames[0];
  // The two CRC bytes follow the end delimiter and are not part of length: 21 + 2 = 23 bytes on
  // the line.
  ASSERT_EQ(f.size(), request_->length + 2u);
  // The CRC runs over the whole frame, from the first start byte to the end delimiter.
  const uint16_t crc = kiv::CalcCrc16(f.data(), request_->length);
  EXPECT_EQ(f[f.size() - 2], crc >> 8);  // the register's low byte first
  EXPECT_EQ(f[f.size() - 1], crc & 0xFF);
  EXPECT_EQ(response_->crc, kiv::CalcCrc16(response_->Frame(), response_->length));
  EXPECT_NO_VIOLATIONS(*line_);
}

// A wrong CRC arrives in full and fails the comparison. A missing one leaves ReadResponse waiting
// for two more bytes, so it ends as a body timeout, just like a truncated frame.
TEST_F(TelegramLine, CrcModeFaultyTrailers) {
  const AnswerFault cases[] = {
      {"wrong CRC", FaultKind::kBadCrc, false, kiv::kResultFailed, kiv::kErrCrc},
      {"no CRC", FaultKind::kNoCrc, false, kiv::kResultBodyTimeout, kiv::kErrBodyTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::LineOptions options;
    options.crcMode = true;
    Open(options);
    line_->station().AddFault(Fault::Of(c.kind));
    Build();
    ASSERT_EQ(request_->Send(), 0);
    // The wait for the acknowledgement can be left out, as there is none to take off the line in
    // CRC mode.
    ASSERT_EQ(response_->Poll(header_, false), kiv::kResultOk);
    EXPECT_EQ(response_->ReadResponse(header_), c.result);
    EXPECT_EQ(response_->GetLastKivError(), c.code);
    EXPECT_NO_VIOLATIONS(*line_);
  }
}

TEST_F(TelegramLine, PayloadThatDoesNotFitItsLengthIsNotSent) {
  Open();
  Build();
  // Added after Build, which takes the lengths from the payload: the header announces two bytes
  // and three are there. Send notices before anything is written, so the station sees no frame at
  // all.
  request_->payload.push_back(0x55);  // one byte more than the header announces
  EXPECT_EQ(request_->Send(), kiv::kResultFailed);
  EXPECT_EQ(request_->GetLastKivError(), kiv::kErrSendException);
  EXPECT_TRUE(line_->MasterFrames().empty());
}

}  // namespace
