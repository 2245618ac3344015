// CRC mode on a dialled modem line, through the manager against the simulated
// station behind its modem: every service's frames carry the trailer in both
// directions, no poll and no short acknowledgement is on the line, and a failed
// job hangs up and dials again; plain mode through the modem for contrast.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "FdlStatusService.h"
#include "JobData.h"
#include "KivErrors.h"
#include "ModemFixture.h"
#include "ReadVarService.h"

namespace {

using kivtest::Bytes;
using modemtest::ItemKey;
using modemtest::Job;
using modemtest::V;

class ModemCrc : public modemtest::ModemLine {};

// count variables with 10 address bytes each; variable i ends in i.
std::vector<KivVarAdrBlock> Addresses(size_t count) {
  std::vector<KivVarAdrBlock> blocks(count);
  const uint8_t address[10] = {0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x84, 0x00, 0x01, 0x00};
  for (size_t i = 0; i < count; ++i) {
    blocks[i].itemSpec = 0x12;
    blocks[i].addressLength = 10;
    for (int b = 0; b < 10; ++b) blocks[i].address[b] = address[b];
    blocks[i].address[9] = static_cast<uint8_t>(i);
  }
  return blocks;
}

// The bytes of a value the library handed over (empty when none).
Bytes ValueBytes(const KivVarValueBlock& value) {
  const uint8_t* data = value.data;
  return data == nullptr ? Bytes{} : Bytes(data, data + value.byteCount);
}

// The answer bytes of a universal or DE2 job.
Bytes AnswerBytes(const JobData& job) {
  const uint8_t* data = job.data.bytes.answerBytes;
  return data == nullptr ? Bytes{} : Bytes(data, data + job.data.bytes.answerByteCount);
}

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// A transfer job for a block name; the bytes live as long as the object.
struct Transfer {
  Transfer(uint8_t type, const Bytes& blockName, Bytes block = {})
      : name(blockName), bytes(std::move(block)), job(type) {
    Job(job);
    job.data.transfer.blockName = name.data();
    job.data.transfer.blockNameLength = static_cast<uint8_t>(name.size());
    if (type != kJobUpload) {
      job.data.transfer.blockData = bytes.empty() ? empty : bytes.data();
      job.data.transfer.blockDataLength = static_cast<uint32_t>(bytes.size());
      job.data.transfer.lengthText = empty;
      job.data.transfer.lengthTextLength = 0;
    }
  }
  Bytes Uploaded() const {
    const JobData::Transfer& t = job.data.transfer;
    if (t.blockData == nullptr || t.blockDataLength == 0xFFFFFFFFu) return {};
    return Bytes(t.blockData, t.blockData + t.blockDataLength);
  }
  Bytes name;
  Bytes bytes;
  uint8_t empty[1] = {0};
  JobData job;
};

const Bytes kBlockName{'B', 'L', 'O', 'C', 'K', '0', '0', '0', '1'};

TEST_F(ModemCrc, ReadAndWriteVariablesInChunks) {
  Open();
  std::vector<KivVarAdrBlock> addresses = Addresses(12);
  for (uint8_t i = 0; i < 12; ++i) station().SetVar(ItemKey(addresses[i]), {i, 0x5A});

  JobData read(kJobReadVar);
  read.data.readVar.varAddresses = addresses.data();
  read.data.readVar.varCount = 12;
  ASSERT_EQ(manager().ReadVar(Job(read)), 0) << V(read.status);
  for (uint8_t i = 0; i < 12; ++i)
    EXPECT_EQ(ValueBytes(read.data.readVar.varValues[i]), (Bytes{i, 0x5A})) << int{i};

  std::vector<Bytes> bytes(12);
  std::vector<KivVarValueBlock> values(12);
  for (uint8_t i = 0; i < 12; ++i) {
    bytes[i] = {0xC0, i};
    values[i].transportSize = 4;
    values[i].length = 16;
    values[i].byteCount = 2;
    values[i].data = bytes[i].data();
  }
  JobData write(kJobWriteVar);
  write.data.writeVar.varAddresses = addresses.data();
  write.data.writeVar.varValues = values.data();
  write.data.writeVar.varCount = 12;
  ASSERT_EQ(manager().WriteVar(Job(write)), 0) << V(write.status);
  for (uint8_t i = 0; i < 12; ++i)
    EXPECT_EQ(station().GetVar(ItemKey(addresses[i]))->value, bytes[i]);

  // Two requests per job (ten variables at most in one), each answered.
  size_t fromMaster = 0, fromStation = 0;
  EXPECT_EQ(modemtest::CrcModeFindings(station().Log(), &fromMaster, &fromStation), "");
  EXPECT_EQ(fromMaster, 4u);
  EXPECT_EQ(fromStation, 4u);
  ExpectCleanCrcLine();
}

TEST_F(ModemCrc, UploadOfSeveralSegments) {
  Open();
  const Bytes block = Pattern(700);
  station().SetBlock(kBlockName, block);
  Transfer up(kJobUpload, kBlockName);
  ASSERT_EQ(manager().Upload(&up.job), 0) << V(up.job.status);
  EXPECT_EQ(up.Uploaded(), block);
  EXPECT_EQ(station().Transfers().uploads, 1u);
  EXPECT_GE(station().Transfers().segmentsSent, 3u);
  ExpectCleanCrcLine();
}

TEST_F(ModemCrc, MasterDrivenDownloadOfSeveralSegments) {
  Open();
  const Bytes block = Pattern(700);
  Transfer ms(kJobMSDownload, kBlockName, block);
  ASSERT_EQ(manager().MS_Download(&ms.job), 0) << V(ms.job.status);
  EXPECT_EQ(station().GetBlock(kBlockName), block);
  EXPECT_EQ(station().Transfers().msDownloads, 1u);
  EXPECT_EQ(manager().GetFileProgress(), 100);
  ExpectCleanCrcLine();
}

// The station's own requests of the target-driven download come unpolled,
// and the master's answers to them await no acknowledgement.
TEST_F(ModemCrc, TargetDrivenDownloadOfSeveralSegments) {
  Open();
  const Bytes block = Pattern(700);
  Transfer td(kJobMMDownload, kBlockName, block);
  ASSERT_EQ(manager().MM_Download(&td.job), 0) << V(td.job.status);
  EXPECT_EQ(station().GetBlock(kBlockName), block);
  EXPECT_EQ(station().Transfers().tdDownloads, 1u);
  ExpectCleanCrcLine();
}

TEST_F(ModemCrc, ProgramUniversalDe2AndAssociation) {
  Open();
  JobData start(kJobPiStart);
  ASSERT_EQ(manager().PiStart(Job(start)), 0) << V(start.status);
  EXPECT_TRUE(station().ProgramRunning());
  JobData stop(kJobPiStop);
  ASSERT_EQ(manager().PiStop(Job(stop)), 0) << V(stop.status);
  EXPECT_FALSE(station().ProgramRunning());

  const Bytes request{0x04, 0x01};
  JobData universal(kJobUniversal);
  universal.data.bytes.requestBytes = const_cast<uint8_t*>(request.data());
  universal.data.bytes.requestByteCount = 2;
  universal.data.bytes.parameterLength = 2;
  universal.data.bytes.dataLength = 0;
  ASSERT_EQ(manager().UniversalService(Job(universal)), 0) << V(universal.status);
  EXPECT_EQ(AnswerBytes(universal), request);

  const Bytes de2Request{0xAA, 0xBB};
  JobData de2(kJobDE2);
  de2.data.bytes.requestBytes = const_cast<uint8_t*>(de2Request.data());
  de2.data.bytes.requestByteCount = 2;
  de2.data.bytes.parameterLength = 3;
  de2.data.bytes.dataLength = 0;
  ASSERT_EQ(manager().DE2Function(Job(de2)), 0) << V(de2.status);
  EXPECT_EQ(AnswerBytes(de2), (Bytes{0x00, 0xAA, 0xBB}));

  JobData association(kJobAssociation);
  ASSERT_EQ(manager().EstablishAssociation(Job(association)), 0) << V(association.status);

  EXPECT_EQ(station().RequestCount(), 5u);
  ExpectCleanCrcLine();
}

// A job that fails on a modem line resets the line: the modem is hung up and
// dialled again, and the next job runs on the new call.
TEST_F(ModemCrc, AFailedJobHangsUpDialsAgainAndTheNextJobRuns) {
  Open();
  std::vector<KivVarAdrBlock> addresses = Addresses(1);
  station().SetVar(ItemKey(addresses[0]), {0x01, 0x02});
  station().SetAppHook([&](const kivsim::Request& request) -> std::optional<kivsim::Answer> {
    if (request.number != 1) return std::nullopt;
    kivsim::Answer silent;
    silent.silent = true;
    return silent;
  });

  JobData failed(kJobReadVar);
  failed.data.readVar.varAddresses = addresses.data();
  failed.data.readVar.varCount = 1;
  EXPECT_EQ(manager().ReadVar(Job(failed)), 1);
  EXPECT_EQ(V(failed.status), kiv::kErrMaxPollTimeouts);
  kivsim::ModemState modem = station().Modem();
  EXPECT_EQ(modem.escapes, 1u);
  EXPECT_EQ(modem.hangups, 1u);
  EXPECT_EQ(modem.dials, 2u);
  EXPECT_TRUE(modem.connected);

  JobData read(kJobReadVar);
  read.data.readVar.varAddresses = addresses.data();
  read.data.readVar.varCount = 1;
  ASSERT_EQ(manager().ReadVar(Job(read)), 0) << V(read.status);
  EXPECT_EQ(ValueBytes(read.data.readVar.varValues[0]), (Bytes{0x01, 0x02}));
  EXPECT_EQ(station().RequestCount(), 2u);
  ExpectCleanCrcLine();
}

// Plain mode on a dialled line (linkMode 1): the frames pass the modem as on
// a direct line, polls and short acknowledgements included, without trailers.
TEST_F(ModemCrc, PlainModeThroughTheModemPollsWithoutTrailers) {
  Open(/*crcMode=*/false);
  std::vector<KivVarAdrBlock> addresses = Addresses(1);
  station().SetVar(ItemKey(addresses[0]), {0x0A, 0x0B});
  JobData read(kJobReadVar);
  read.data.readVar.varAddresses = addresses.data();
  read.data.readVar.varCount = 1;
  ASSERT_EQ(manager().ReadVar(Job(read)), 0) << V(read.status);
  EXPECT_EQ(ValueBytes(read.data.readVar.varValues[0]), (Bytes{0x0A, 0x0B}));
  EXPECT_GE(line().CountMasterFrames(0x10), 1u);
  for (const kivsim::LoggedFrame& f : station().Log()) {
    if (f.bytes.size() < 2 || f.bytes[0] != 0x68) continue;
    EXPECT_EQ(f.bytes.size(), size_t{f.bytes[1]} + 6) << kivtest::ToHex(f.bytes);
  }
  EXPECT_NO_VIOLATIONS(line());
}

// --- the link-status request on the test's own port ----------------------------

struct StatusRun {
  int result = -1;
  uint32_t error = 0;
  uint8_t status = 0;
  std::chrono::milliseconds took{0};
};

StatusRun RunStatus(kivtest::SimLine& line) {
  JobData job(kJobFdlStatus);
  CFdlStatusService service(line.port(), Job(job));
  service.SetConfigData(line.config());
  const auto start = std::chrono::steady_clock::now();
  StatusRun run;
  run.result = service.Execute();
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  run.error = service.GetLastKivError();
  run.status = job.data.fdl.fdlStatus;
  return run;
}

kivtest::LineOptions CrcLineOptions() {
  kivtest::LineOptions options;
  options.crcMode = true;
  return options;
}

// In CRC mode the status request is not written; the service still waits for
// a reply, each attempt for modemStatusTimeout.
TEST(ModemCrcStatus, NothingIsWrittenAndTheSilenceCountsAsUnanswered) {
  kivtest::SimLine line(CrcLineOptions());
  ASSERT_TRUE(line.Ready()) << line.Error();
  line.config()->timing->statusTimeout = 5000;
  line.config()->timing->modemStatusTimeout = 150;
  const StatusRun run = RunStatus(line);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.error, kiv::kErrMaxPollTimeouts);
  EXPECT_EQ(run.status, 0xFF);
  // Two attempts (maxStatusTimeouts 1), each awaiting a reply.
  EXPECT_GE(run.took, std::chrono::milliseconds(2 * 150));
  EXPECT_LT(run.took, std::chrono::milliseconds(1500));
  EXPECT_TRUE(line.MasterFrames().empty());
  EXPECT_EQ(line.station().StatusRequestCount(), 0u);
  EXPECT_NO_VIOLATIONS(line);
}

TEST(ModemCrcStatus, AReplyThatComesUnaskedIsTaken) {
  kivtest::SimLine line(CrcLineOptions());
  ASSERT_TRUE(line.Ready()) << line.Error();
  line.config()->timing->modemStatusTimeout = 1000;
  std::thread reply([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    line.station().Inject(kivtest::FromHex("10 00 02 37 39 16"));
  });
  const StatusRun run = RunStatus(line);
  reply.join();
  EXPECT_EQ(run.result, 0) << run.error;
  EXPECT_EQ(run.status, 0x37);
  EXPECT_TRUE(line.MasterFrames().empty());
  EXPECT_NO_VIOLATIONS(line);
}

}  // namespace
