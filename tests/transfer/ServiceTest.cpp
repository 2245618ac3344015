// The three transfer services run directly on a port opened by the test:
// refusals before anything is sent, termination in every phase, the station's
// error bytes, faults in the middle of a transfer, hostile answers, repeated
// transmissions and CRC mode.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "DownloadService.h"
#include "KivErrors.h"
#include "MSDownloadService.h"
#include "Telegram.h"
#include "TransferFixture.h"
#include "UploadService.h"

namespace {

using namespace transfertest;

// Picks the service class by the job's type and runs it on the test's own line. A type other than
// the upload or the target-driven download falls to the master-driven one. The outcome carries
// only result and error; the station's error bytes and an uploaded buffer have to be read from the
// job itself afterwards.
Outcome RunJob(kivtest::SimLine& line, TransferJob& t) {
  switch (t.job.jobType) {
    case kJobUpload: return RunService<CUploadService>(line, t);
    case kJobMMDownload: return RunService<CDownloadService>(line, t);
    default: return RunService<CMSDownloadService>(line, t);
  }
}

// These words become parts of the parametrised test names, so they may hold only letters, digits
// and underscores and must differ between the types. The default branch matches the one in RunJob.
const char* TypeName(uint8_t type) {
  switch (type) {
    case kJobUpload: return "Upload";
    case kJobMMDownload: return "TargetDriven";
    default: return "MasterDriven";
  }
}

// Function codes of each service's begin, segment and end PDUs.
struct Codes {
  uint8_t begin, segment, end;
};
// For the upload and the master-driven download these are codes of requests the master sends. In
// the target-driven download the station asks for segments and end, so a master PDU with 0x1B or
// 0x1C is an answer. Tests that count or hook PDUs by these codes depend on that difference.
Codes CodesOf(uint8_t type) {
  switch (type) {
    case kJobUpload: return {0x1D, 0x1E, 0x1F};
    case kJobMMDownload: return {0x1A, 0x1B, 0x1C};
    default: return {0xFA, 0xFB, 0xFC};
  }
}

// --- refusals before anything is written ------------------------------------

struct Refusal {
  uint8_t type;
  size_t nameLength;
  // Zero leaves the length text of the job as TransferJob made it; other values replace it with
  // that many characters.
  size_t textLength;
  // Overwrites the block length with 0xFFFFFFFF, the value that stands for no length.
  bool unsetBlockLength;
  uint32_t code;
};

void PrintTo(const Refusal& r, std::ostream* os) {
  *os << TypeName(r.type) << " name " << r.nameLength << " text " << r.textLength;
}

// Each case breaks one precondition of a service, which has to be noticed before the first frame
// goes out.
class TransferRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(TransferRefusal, NothingIsWritten) {
  const Refusal r = GetParam();
  kivtest::SimLine line;
  ASSERT_TRUE(line.Ready()) << line.Error();
  TransferJob t(r.type, Name(r.nameLength), Pattern(10));
  // Only the size of this text matters here: with a name of 128 bytes, 99 characters give 128 + 1
  // + 99 = 228, one more than fits.
  if (r.textLength > 0) t.SetLengthText(Bytes(r.textLength, '0'));
  if (r.unsetBlockLength) t.job.data.transfer.blockDataLength = 0xFFFFFFFFu;
  const Outcome out = RunJob(line, t);
  EXPECT_EQ(out.result, kiv::kResultFailed);
  EXPECT_EQ(out.error, r.code);
  EXPECT_TRUE(line.MasterFrames().empty());
  // A refused job must not move the progress value either, since no transfer has started.
  EXPECT_EQ(line.config()->fileProgress.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferRefusal,
                         ::testing::Values(
                             // A name of 129 bytes, for each service.
                             Refusal{kJobUpload, 129, 0, false, kiv::kErrBlockNameLength},
                             Refusal{kJobMMDownload, 129, 0, false, kiv::kErrBlockNameLength},
                             Refusal{kJobMSDownload, 129, 0, false, kiv::kErrBlockNameLength},
                             // Name and length text beyond one frame: 128 + 1 + 99 > 227.
                             Refusal{kJobMMDownload, 128, 99, false, kiv::kErrInvalidArgument},
                             Refusal{kJobMSDownload, 128, 99, false, kiv::kErrInvalidArgument},
                             // An unset block length.
                             Refusal{kJobMMDownload, 9, 0, true, kiv::kErrInvalidArgument},
                             Refusal{kJobMSDownload, 9, 0, true, kiv::kErrInvalidArgument}),
                         [](const ::testing::TestParamInfo<Refusal>& p) {
                           return std::string(TypeName(p.param.type)) + "_name" +
                                  std::to_string(p.param.nameLength) + "_text" +
                                  std::to_string(p.param.textLength) +
                                  (p.param.unsetBlockLength ? "_unsetLength" : "");
                         });

// A plain test beside the parametrised ones: it shares the suite name but gets no parameter, as
// the others are registered under the prefix Cases. It holds the accepted side of the limit whose
// refused side is the text of 99 characters, so a change of the limit has to keep both in step.
TEST(TransferRefusal, LongestNameAndTextThatFitAreSent) {
  kivtest::SimLine line;
  ASSERT_TRUE(line.Ready()) << line.Error();
  // With a 128-byte name a segment has room for 212 - 128 = 84 bytes, so these 100 bytes go out in
  // two segments.
  TransferJob t(kJobMSDownload, Name(128), Pattern(100));
  t.SetLengthText(Bytes(98, '0'));  // 128 + 1 + 98 = 227
  const Outcome out = RunJob(line, t);
  EXPECT_EQ(out.result, 0) << out.error;
  const std::vector<MasterPdu> begins = PdusWithCode(line, 0xFA);
  ASSERT_EQ(begins.size(), 1u);
  // Name, separator and text take 227 bytes and the rest of the frame 28, which gives 255. One
  // more character would make the frame longer than that.
  EXPECT_EQ(begins[0].frame.size(), 255u);
  EXPECT_EQ(line.station().GetBlock(t.name), t.bytes);
  EXPECT_NO_VIOLATIONS(line);
}

// --- termination -----------------------------------------------------------

enum class Phase { kBegin, kSegment, kEnd };

// One service stopped in one phase. The flag is raised from a hook on the master's own PDUs, so
// the moment is fixed by the traffic and not by timing.
struct Termination {
  uint8_t type;
  Phase phase;
};

void PrintTo(const Termination& c, std::ostream* os) {
  *os << TypeName(c.type) << " phase " << static_cast<int>(c.phase);
}

class TransferTermination : public ::testing::TestWithParam<Termination> {};

// Block of 1000 bytes: five segments in every service (228-byte upload
// segments, 212-byte slices, 203 bytes with the 9-byte name).
TEST_P(TransferTermination, EndsWith8AndClosesTheTransfer) {
  // The hook and the fault have to be in place before RunJob, which returns only when the transfer
  // is over. What the line and the station recorded is then compared with what the phase allows.
  const Termination c = GetParam();
  const Codes codes = CodesOf(c.type);
  kivtest::SimLine line;
  ASSERT_TRUE(line.Ready()) << line.Error();
  TransferJob t(c.type, Name(9), c.type == kJobUpload ? Bytes{} : Pattern(1000));
  if (c.type == kJobUpload) line.station().SetBlock(t.name, Pattern(1000));
  ConfigData* config = line.config();
  // The pointer is captured by value, so the hook does not depend on the local variable. Raising
  // the flag before the run would not place the termination inside a chosen phase.
  auto terminate = [config] { config->terminateFlag = 1; };
  switch (c.phase) {
    case Phase::kBegin:
      // The station keeps the begin answer back; the empty polls see the flag.
      line.station().AddFault(kivsim::Fault::Busy(3));
      // The hook fires on the first begin request. Because the answer is held back for three
      // polls, the service still has polling to do with the flag already set, and ends before it
      // takes the begin answer.
      OnMasterPdu(line, codes.begin, 1, terminate);
      break;
    case Phase::kSegment:
      // The target-driven download looks at the flag when it builds an
      // answer: the one after the first.
      OnMasterPdu(line, codes.segment, c.type == kJobMMDownload ? 1 : 2, terminate);
      break;
    case Phase::kEnd:
      // In this service the station asks for the end, so the flag must be up before the master
      // deals with that request. The last slice is the final master PDU before it: 1000 - 4 * 212
      // = 152 bytes, the fifth slice.
      if (c.type == kJobMMDownload)
        OnMasterPdu(line, codes.segment, 5, terminate);  // the master's last slice
      else
        OnMasterPdu(line, codes.end, 1, terminate);
      break;
  }

  const Outcome out = RunJob(line, t);
  EXPECT_EQ(out.result, kiv::kResultTerminated);
  EXPECT_EQ(out.error, kiv::kErrTerminated);
  // The service has to take the flag back itself. Left at 1, it would still be standing when the
  // next transfer on this configuration begins.
  EXPECT_EQ(config->terminateFlag.load(), 0);
  // This holds in every phase, even at the end, when all 1000 bytes have arrived: a terminated
  // upload gives no partial or complete buffer to the caller, and the length reads as unset.
  if (c.type == kJobUpload) {
    EXPECT_EQ(t.Data(), nullptr);
    EXPECT_EQ(t.Length(), 0xFFFFFFFFu);
  }

  const std::vector<MasterPdu> segments = PdusWithCode(line, codes.segment);
  const std::vector<MasterPdu> ends = PdusWithCode(line, codes.end);
  const kivsim::TransferRecord transfers = line.station().Transfers();
  switch (c.phase) {
    case Phase::kBegin:
      // The master gave up while waiting for the begin answer, so it neither asks for data nor
      // sends an end.
      EXPECT_TRUE(segments.empty());
      EXPECT_TRUE(ends.empty());
      break;
    case Phase::kSegment:
      // Two in each service, by different ways. For the upload and the master-driven download the
      // flag comes with the second request, and the end follows in place of a third. In the
      // target-driven download it comes with the first answer and is seen while the second is
      // built.
      EXPECT_EQ(segments.size(), 2u);
      ASSERT_EQ(ends.size(), 1u);
      if (c.type == kJobMMDownload) {
        // The second answer aborts, still carrying its slice.
        EXPECT_EQ(segments[0].errorClass, 0x00);
        // The abort travels in the error bytes of the answer's header, since the master has no
        // request of its own to send here.
        EXPECT_EQ(segments[1].errorClass, 0x80);
        EXPECT_EQ(segments[1].errorCode, 0x03);
        // Four bytes of data header and a full slice of 212: the aborting answer keeps the shape
        // of an ordinary one.
        EXPECT_EQ(segments[1].data.size(), 4u + 212u);
        EXPECT_EQ(transfers.tdAborts, 1u);
      } else if (c.type == kJobMSDownload) {
        // Bytes 2 and 3 of the end request's parameters carry the status. The pair 0x80, 0x03 is
        // the same one the target-driven abort puts in its header, and it makes the station count
        // an abort.
        EXPECT_EQ(Bytes(ends[0].params.begin() + 2, ends[0].params.begin() + 4),
                  (Bytes{0x80, 0x03}));
        EXPECT_EQ(transfers.msAborts, 1u);
      } else {
        EXPECT_EQ(transfers.uploads, 1u);  // the station closed the upload
      }
      break;
    case Phase::kEnd:
      // The flag came too late to save any traffic: all five segments and the one end PDU are on
      // the line, yet the caller still gets the terminated result.
      EXPECT_EQ(segments.size(), 5u);
      ASSERT_EQ(ends.size(), 1u);
      if (c.type == kJobMSDownload) {
        // The hook fires on the end request itself, so its status was already written as success
        // when the flag went up.
        EXPECT_EQ(Bytes(ends[0].params.begin() + 2, ends[0].params.begin() + 4),
                  (Bytes{0x00, 0x00}));
      }
      // Only one service ran, so the other two counters are 0 and the sum shows that the station
      // finished this transfer exactly once.
      EXPECT_EQ(transfers.uploads + transfers.msDownloads + transfers.tdDownloads, 1u);
      break;
  }
  EXPECT_NO_VIOLATIONS(line);
}

INSTANTIATE_TEST_SUITE_P(Phases, TransferTermination,
                         ::testing::Values(Termination{kJobUpload, Phase::kBegin},
                                           Termination{kJobUpload, Phase::kSegment},
                                           Termination{kJobUpload, Phase::kEnd},
                                           Termination{kJobMMDownload, Phase::kBegin},
                                           Termination{kJobMMDownload, Phase::kSegment},
                                           Termination{kJobMMDownload, Phase::kEnd},
                                           Termination{kJobMSDownload, Phase::kBegin},
                                           Termination{kJobMSDownload, Phase::kSegment},
                                           Termination{kJobMSDownload, Phase::kEnd}),
                         [](const ::testing::TestParamInfo<Termination>& p) {
                           const char* phase = p.param.phase == Phase::kBegin     ? "Begin"
                                               : p.param.phase == Phase::kSegment ? "Segment"
                                                                                  : "End";
                           return std::string(TypeName(p.param.type)) + "_" + phase;
                         });

// --- the station's error bytes and faults mid-transfer ----------------------

TEST(TransferFaults, UploadSegmentWithErrorClassReturns4AndHandsNothingOver) {
  // The options are filled in before the line is made, because they are handed over in its
  // constructor. The block of 1000 bytes needs five segments, so an error in the second falls in
  // the middle.
  kivsim::Station::Options options;
  options.upload.errorSegment = 2;
  kivtest::LineOptions lineOptions;
  lineOptions.station = options;
  kivtest::SimLine line(lineOptions);
  ASSERT_TRUE(line.Ready()) << line.Error();
  TransferJob t(kJobUpload);
  line.station().SetBlock(t.name, Pattern(1000));
  const Outcome out = RunJob(line, t);
  EXPECT_EQ(out.result, kiv::kResultRefused);
  // The station's two error bytes are passed on in the job, while the result only says that the
  // station refused.
  EXPECT_EQ(t.job.errorClass, 0x81);
  EXPECT_EQ(t.job.errorCode, 0x04);
  // The first segment had already arrived, but its bytes must not reach the caller.
  EXPECT_EQ(t.Data(), nullptr);
  EXPECT_EQ(t.Length(), 0xFFFFFFFFu);
  EXPECT_TRUE(PdusWithCode(line, 0x1F).empty());
  EXPECT_NO_VIOLATIONS(line);
}

TEST(TransferFaults, MasterDrivenSegmentWithErrorClassReturns4WithoutEndRequest) {
  kivtest::SimLine line;
  ASSERT_TRUE(line.Ready()) << line.Error();
  // Requests are counted from the begin, so number 3 is the second segment: begin, segment,
  // segment.
  line.station().AddFault(kivsim::Fault::Error(0x85, 0x00, 3));  // the second segment
  TransferJob t(kJobMSDownload, Name(9), Pattern(1000));
  const Outcome out = RunJob(line, t);
  EXPECT_EQ(out.result, kiv::kResultRefused);
  EXPECT_EQ(t.job.errorClass, 0x85);
  // The refused segment is the last one sent, although 1000 bytes in slices of 203 would need
  // five.
  EXPECT_EQ(PdusWithCode(line, 0xFB).size(), 2u);
  EXPECT_TRUE(PdusWithCode(line, 0xFC).empty());
  EXPECT_NO_VIOLATIONS(line);
}

// The refusal comes only after all the data, in the station's end request. The master must still
// answer that request before it reports the failure, otherwise the station would be left waiting
// for its answer.
TEST(TransferFaults, TargetDrivenEndStatusNotZeroReturns4WithTheStatusInTheJob) {
  kivsim::Station::Options options;
  options.download.endStatus = {{0x80, 0x01}};
  kivtest::LineOptions lineOptions;
  lineOptions.station = options;
  kivtest::SimLine line(lineOptions);
  ASSERT_TRUE(line.Ready()) << line.Error();
  TransferJob t(kJobMMDownload, Name(9), Pattern(500));
  const Outcome out = RunJob(line, t);
  EXPECT_EQ(out.result, kiv::kResultRefused);
  EXPECT_EQ(t.job.errorClass, 0x80);
  EXPECT_EQ(t.job.errorCode, 0x01);
  EXPECT_EQ(PdusWithCode(line, 0x1C).size(), 1u);  // the end request was answered
  EXPECT_NO_VIOLATIONS(line);
}

// Each case breaks the upload at another point, but the promises are the same: a null buffer, an
// unset length and no end request.
TEST(TransferFaults, UploadFailuresFreeTheBufferAndKeepTheJobsBlock) {
  struct Case {
    const char* what;
    kivsim::Station::UploadOptions upload;
    std::vector<kivsim::Fault> faults;
    // A negative value means that the case does not fix the result; the code is then not compared
    // either.
    int result;
    uint32_t code;
  };
  kivsim::Station::UploadOptions badMarker;
  badMarker.badMarkerSegment = 2;
  kivsim::Station::UploadOptions closing;
  closing.closeAfterSegments = 2;
  // The two cases without acknowledgement lose it twice in a row, for request 2 (the first
  // segment) and request 1 (the begin). That uses up the repeats, whereas a single loss is
  // survived, as the TransferRepeat tests show.
  const std::vector<Case> cases = {
      {"wrong data marker", badMarker, {}, kiv::kResultFailed, kiv::kErrDataMarker},
      {"stale PDU reference",
       {},
       {kivsim::Fault::Of(kivsim::FaultKind::kStalePduRef, 3)},
       kiv::kResultFailed,
       kiv::kErrPduReference},
      {"segment never acknowledged",
       {},
       {kivsim::Fault::NoAck(2, 2)},
       kiv::kResultFailed,
       kiv::kErrRequestRepeats},
      {"begin never acknowledged",
       {},
       {kivsim::Fault::NoAck(2, 1)},
       kiv::kResultFailed,
       kiv::kErrRequestRepeats},
      {"line closed after two segments", closing, {}, -1, 0},
  };
  // A fresh line for each case keeps faults and recorded frames of one case out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kivtest::LineOptions lineOptions;
    lineOptions.station.upload = c.upload;
    kivtest::SimLine line(lineOptions);
    ASSERT_TRUE(line.Ready()) << line.Error();
    for (const kivsim::Fault& f : c.faults) line.station().AddFault(f);
    TransferJob t(kJobUpload);
    line.station().SetBlock(t.name, Pattern(1000));
    const Outcome out = RunJob(line, t);
    if (c.result >= 0) {
      EXPECT_EQ(out.result, c.result);
      EXPECT_EQ(out.error, c.code);
    } else {
      // A closed line may show up as one failure or another. What matters is that it is neither
      // success nor a refusal, because the station never sent error bytes.
      EXPECT_NE(out.result, 0);
      EXPECT_NE(out.result, kiv::kResultRefused);
    }
    EXPECT_EQ(t.Data(), nullptr);
    EXPECT_EQ(t.Length(), 0xFFFFFFFFu);
    EXPECT_TRUE(PdusWithCode(line, 0x1F).empty());
    EXPECT_NO_VIOLATIONS(line);
  }
}

// --- the announced length and hostile answers -------------------------------

// A block that comes with another length than the station announced lost or
// repeated bytes on the way: the job fails and hands nothing over. Without an
// announced number the block is taken as it comes.
TEST(UploadLength, ReceivedBlockMustHaveTheAnnouncedLength) {
  struct Case {
    // Whether the begin answer carries a length text at all.
    bool lengthText;
    // The text to announce; without a value the station announces the block's true length.
    std::optional<std::string> text;
    bool accepted;
  };
  // The text is read like a number with leading blanks, an optional sign and trailing characters,
  // so " \t+1000xyz" counts as 1000. "0" is a real announcement and must not pass for a missing
  // one. The number of twenty digits exceeds even 64 bits and has to fail as a mismatch, not wrap
  // round or be ignored.
  const std::vector<Case> cases = {
      {false, std::nullopt, true},
      {true, std::nullopt, true},  // the true length, 1000
      {true, std::string(" \t+1000xyz"), true},
      {true, std::string("abc"), true},  // no digits: no number announced
      {true, std::string("0"), false},
      {true, std::string("10"), false},
      {true, std::string("999"), false},
      {true, std::string("1001"), false},
      {true, std::string("-5"), false},
      {true, std::string("99999999999999999999"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or(c.lengthText ? "true length" : "no length text"));
    kivtest::LineOptions lineOptions;
    lineOptions.station.upload.lengthText = c.lengthText;
    lineOptions.station.upload.announcedLength = c.text;
    // The 1000 bytes come in ten segments of 100, so the announced length has to be compared with
    // the sum and not with one segment.
    lineOptions.station.upload.segmentSize = 100;
    kivtest::SimLine line(lineOptions);
    ASSERT_TRUE(line.Ready()) << line.Error();
    TransferJob t(kJobUpload);
    const Bytes block = Pattern(1000);
    line.station().SetBlock(t.name, block);
    const Outcome out = RunJob(line, t);
    if (c.accepted) {
      ASSERT_EQ(out.result, 0) << out.error;
      EXPECT_EQ(t.Uploaded(), block);
      EXPECT_EQ(line.config()->fileProgress.load(), 100);
    } else {
      EXPECT_EQ(out.result, kiv::kResultFailed);
      EXPECT_EQ(out.error, kiv::kErrUploadLength);
      EXPECT_EQ(t.Data(), nullptr);
      EXPECT_EQ(t.Length(), 0xFFFFFFFFu);
    }
    // This holds for the rejected cases too. Unlike a failure in the middle of the segments, a
    // wrong length still lets the end request go out, so the station does not keep the upload
    // open.
    EXPECT_EQ(PdusWithCode(line, 0x1F).size(), 1u);  // the station closed the upload
    EXPECT_NO_VIOLATIONS(line);
  }
}

// An empty block is a success and must be told apart from a failure: the buffer is not null and
// the length is 0, where a failed upload leaves null and 0xFFFFFFFF. Progress must read 100
// although there are no bytes to take a share of.
TEST(UploadLength, EmptyBlockGivesAnEmptyBufferAndProgress100) {
  kivtest::SimLine line;
  ASSERT_TRUE(line.Ready()) << line.Error();
  TransferJob t(kJobUpload);
  line.station().SetBlock(t.name, {});
  const Outcome out = RunJob(line, t);
  ASSERT_EQ(out.result, 0) << out.error;
  EXPECT_NE(t.Data(), nullptr);
  EXPECT_EQ(t.Length(), 0u);
  EXPECT_EQ(line.config()->fileProgress.load(), 100);
  EXPECT_NO_VIOLATIONS(line);
}

// Answers whose inner counts reach beyond their fields fail with the code of
// the length that disagrees and leave the job as it was.
TEST(UploadHostileAnswers, CountsBeyondTheirFieldsFail) {
  struct Case {
    const char* what;
    // Function code of the request that gets the false answer.
    uint8_t code;
    kivsim::Answer answer;
    uint32_t error;
  };
  kivsim::Answer longText;
  longText.params = {0x1D, 0x00, 0x01, 0x00, 0, 0, 0, 1, 20, '1', '2'};  // k = 20, two characters
  kivsim::Answer longSegment;
  longSegment.params = {0x1E, 0x00};
  longSegment.data = {0x00, 0x50, 0x00, 0xFB, 1, 2, 3, 4, 5};  // L = 80, five bytes
  kivsim::Answer shortBegin;
  shortBegin.params = {0x1D, 0x00, 0x00};  // no upload identifier
  kivsim::Answer noSegmentHeader;
  // One data byte, where a segment answer needs four bytes of header before its content. The
  // length in that header cannot even be read, so this fails with another code than a length that
  // is too large.
  noSegmentHeader.params = {0x1E, 0x00};
  noSegmentHeader.data = {0x00};
  const std::vector<Case> cases = {
      {"length text beyond the parameter field", 0x1D, longText, kiv::kErrParameterLength},
      {"begin answer without identifier", 0x1D, shortBegin, kiv::kErrParameterLength},
      {"segment beyond the data field", 0x1E, longSegment, kiv::kErrItemLength},
      {"segment without its data header", 0x1E, noSegmentHeader, kiv::kErrDataLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kivtest::SimLine line;
    ASSERT_TRUE(line.Ready()) << line.Error();
    const uint8_t code = c.code;
    const kivsim::Answer answer = c.answer;
    // Only requests with the chosen code get the false answer; for the others the hook returns
    // nothing and the station answers as usual. The segment cases need this, as their upload must
    // first begin properly. The hook holds its own copies of code and answer.
    line.station().SetAppHook(
        [code, answer](const kivsim::Request& r) -> std::optional<kivsim::Answer> {
          if (!r.params.empty() && r.params[0] == code) return answer;
          return std::nullopt;
        });
    TransferJob t(kJobUpload);
    line.station().SetBlock(t.name, Pattern(1000));
    const Outcome out = RunJob(line, t);
    EXPECT_EQ(out.result, kiv::kResultFailed);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(t.Data(), nullptr);
    EXPECT_NO_VIOLATIONS(line);
  }
}

// A begin answer whose parameter length is not what the frame holds is
// refused before its identifier is taken: no segment request goes out. (An
// earlier version took the fields by position, whatever the parameter length
// said, and asked for segments with them.)
TEST(UploadHostileAnswers, BeginAnswerWithAWrongParameterLengthIsRefused) {
  // Both texts are hex bytes that go straight into the frame, so the stated parameter length can
  // contradict the parameters that follow.
  struct Case {
    const char* what;
    const char* parameterLength;
    const char* parameters;
    uint32_t code;
  };
  // The code depends on the direction of the mismatch. A stated length of 3 against eight bytes
  // leaves five bytes nobody announced, which is a data length error. A stated length of 8 with
  // only six bytes present reaches past the frame, which is a parameter length error; F5 93, or
  // 62867, does so by far.
  const std::vector<Case> cases = {
      {"parameter length 3", "00 03", "1D 00 00 00 A1 B2 C3 D4", kiv::kErrDataLength},
      {"parameter length 0", "00 00", "1D 00 00 00 A1 B2 C3 D4", kiv::kErrDataLength},
      {"parameter length beyond the frame", "F5 93", "1D 00 00 00 A1 B2 C3 D4",
       kiv::kErrParameterLength},
      {"length text beyond the frame", "F5 93", "1D 00 01 00 A1 B2 C3 D4 09 31 32",
       kiv::kErrParameterLength},
      {"identifier cut by the frame", "00 08", "1D 00 00 00 A1 B2", kiv::kErrParameterLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kivtest::SimLine line;
    ASSERT_TRUE(line.Ready()) << line.Error();
    // The whole frame is written out here, because an answer given as separate fields could not
    // carry a wrong length.
    line.AnswerFirstPollWith(
        kivtest::FromHex(std::string("68 00 00 68 00 02 08 32 03 00 00 00 00 ") +
                         c.parameterLength + " 00 00 00 00 " + c.parameters + " 00 16"));
    line.config()->timing->responseTimeout = 20;  // the silent polls end soon
    TransferJob t(kJobUpload);
    const Outcome out = RunJob(line, t);
    EXPECT_EQ(out.result, kiv::kResultFailed);
    EXPECT_EQ(out.error, c.code);
    EXPECT_TRUE(PdusWithCode(line, 0x1E).empty());
    EXPECT_NO_VIOLATIONS(line);
    EXPECT_EQ(t.Data(), nullptr);
  }
}

// --- repeated transmissions -------------------------------------------------

class TransferRepeat : public ::testing::TestWithParam<uint8_t> {};

// The first segment request (request 2) goes without its acknowledgement once:
// the repeat carries the same bytes, and the transfer completes.
TEST_P(TransferRepeat, UnacknowledgedSegmentIsSentAgainByteForByte) {
  // Runs with the two services whose segments are requests of the master. Request 1 is the begin,
  // so the fault hits the first segment and nothing before it.
  const uint8_t type = GetParam();
  kivtest::SimLine line;
  ASSERT_TRUE(line.Ready()) << line.Error();
  line.station().AddFault(kivsim::Fault::NoAck(1, 2));
  TransferJob t(type, Name(9), type == kJobUpload ? Bytes{} : Pattern(500));
  if (type == kJobUpload) line.station().SetBlock(t.name, Pattern(500));
  const Outcome out = RunJob(line, t);
  ASSERT_EQ(out.result, 0) << out.error;
  const std::vector<MasterPdu> segments = PdusWithCode(line, CodesOf(type).segment);
  // Guards the two index accesses below; the first two PDUs with the segment code are the original
  // and its repeat.
  ASSERT_GE(segments.size(), 2u);
  // The whole frames are compared, PDU reference included. A repeat built anew with another
  // reference would look like a new request to the station.
  EXPECT_EQ(segments[0].frame, segments[1].frame);
  if (type == kJobUpload) {
    EXPECT_EQ(t.Uploaded(), Pattern(500));
  } else {
    EXPECT_EQ(line.station().GetBlock(t.name), t.bytes);
  }
  EXPECT_NO_VIOLATIONS(line);
}

INSTANTIATE_TEST_SUITE_P(Services, TransferRepeat,
                         ::testing::Values(uint8_t{kJobUpload}, uint8_t{kJobMSDownload}),
                         [](const ::testing::TestParamInfo<uint8_t>& p) {
                           return std::string(TypeName(p.param));
                         });

// The reference is chosen once per transfer. For 700 bytes both services need four segments, so
// with begin and end there are six PDUs to compare, and the lower bound of five makes sure that
// the loop covers more than the begin.
TEST(TransferRepeat, EveryRequestCarriesTheBeginRequestsPduReference) {
  for (uint8_t type : {uint8_t{kJobUpload}, uint8_t{kJobMSDownload}}) {
    SCOPED_TRACE(TypeName(type));
    kivtest::SimLine line;
    ASSERT_TRUE(line.Ready()) << line.Error();
    TransferJob t(type, Name(9), type == kJobUpload ? Bytes{} : Pattern(700));
    if (type == kJobUpload) line.station().SetBlock(t.name, Pattern(700));
    ASSERT_EQ(RunJob(line, t).result, 0);
    const std::vector<MasterPdu> pdus = MasterPdus(line);
    ASSERT_GE(pdus.size(), 5u);
    for (const MasterPdu& pdu : pdus) EXPECT_EQ(pdu.pduRef, pdus[0].pduRef);
    EXPECT_NO_VIOLATIONS(line);
  }
}

// The target-driven answers echo the station's own PDU references.
TEST(TransferRepeat, TargetDrivenAnswersEchoTheStationsReferences) {
  kivtest::SimLine line;
  ASSERT_TRUE(line.Ready()) << line.Error();
  TransferJob t(kJobMMDownload, Name(9), Pattern(700));
  ASSERT_EQ(RunJob(line, t).result, 0);
  const std::vector<MasterPdu> answers = PdusWithCode(line, 0x1B);
  // 700 bytes in slices of 212 make three full answers and one of 64 bytes.
  ASSERT_EQ(answers.size(), 4u);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].pduType, 3);
    if (i > 0) {
      // The station changes its reference with each request, so a master that kept using one value
      // would fail here.
      EXPECT_NE(answers[i].pduRef, answers[i - 1].pduRef);
    }
  }
  EXPECT_NO_VIOLATIONS(line);  // the station checks each echo
}

class TransferPollCount : public ::testing::TestWithParam<uint8_t> {};

// Every exchange of a transfer, and every station request awaited in the
// target-driven download, gets maxPolls polls of its own: three empty polls
// before each answer stay within a limit of four.
TEST_P(TransferPollCount, StartsAgainForEverySegment) {
  const uint8_t type = GetParam();
  kivtest::SimLine line;
  ASSERT_TRUE(line.Ready()) << line.Error();
  // With three empty polls the answer comes on the fourth, exactly at the limit. A count carried
  // over from one exchange to the next would run out in the second; a transfer of five segments
  // with begin and end has far more than four polls in all.
  line.config()->timing->maxPolls = 4;
  kivsim::Fault busy = kivsim::Fault::Busy(3);
  busy.requests = 0;  // every request from the first on
  line.station().AddFault(busy);
  const Bytes block = Pattern(1000);
  TransferJob t(type, Name(9), type == kJobUpload ? Bytes{} : block);
  if (type == kJobUpload) line.station().SetBlock(t.name, block);
  const Outcome out = RunJob(line, t);
  ASSERT_EQ(out.result, 0) << out.error;
  // A block missing at the station becomes an empty one, so the comparison fails with a plain
  // difference.
  EXPECT_EQ(type == kJobUpload ? t.Uploaded() : line.station().GetBlock(t.name).value_or(Bytes{}),
            block);
  EXPECT_NO_VIOLATIONS(line);
}

INSTANTIATE_TEST_SUITE_P(Services, TransferPollCount,
                         ::testing::Values(uint8_t{kJobUpload}, uint8_t{kJobMMDownload},
                                           uint8_t{kJobMSDownload}),
                         [](const ::testing::TestParamInfo<uint8_t>& p) {
                           return std::string(TypeName(p.param));
                         });

// --- CRC mode ---------------------------------------------------------------

class TransferCrcMode : public ::testing::TestWithParam<uint8_t> {};

// The same transfers as on the ordinary line, with the mode set in the line's options before the
// port is opened. An upload can be checked at once, since its data is already with the master; a
// download has to wait for the station.
TEST_P(TransferCrcMode, RoundTripWithoutViolations) {
  const uint8_t type = GetParam();
  kivtest::LineOptions lineOptions;
  lineOptions.crcMode = true;
  kivtest::SimLine line(lineOptions);
  ASSERT_TRUE(line.Ready()) << line.Error();
  const Bytes block = Pattern(1000);
  TransferJob t(type, Name(9), type == kJobUpload ? Bytes{} : block);
  if (type == kJobUpload) line.station().SetBlock(t.name, block);
  const Outcome out = RunJob(line, t);
  ASSERT_EQ(out.result, 0) << out.error;
  if (type == kJobUpload) {
    EXPECT_EQ(t.Uploaded(), block);
  } else {
    // Nothing acknowledges the master's last answer in CRC mode: the job may
    // end before the station has taken it.
    EXPECT_TRUE(line.station().WaitUntil(
        [&] { return line.station().GetBlock(t.name).has_value(); }, 1000));
    EXPECT_EQ(line.station().GetBlock(t.name), block);
  }
  EXPECT_EQ(line.CountMasterFrames(0x10), 0u);  // no polls in CRC mode
  EXPECT_NO_VIOLATIONS(line);
}

INSTANTIATE_TEST_SUITE_P(Services, TransferCrcMode,
                         ::testing::Values(uint8_t{kJobUpload}, uint8_t{kJobMMDownload},
                                           uint8_t{kJobMSDownload}),
                         [](const ::testing::TestParamInfo<uint8_t>& p) {
                           return std::string(TypeName(p.param));
                         });

}  // namespace
