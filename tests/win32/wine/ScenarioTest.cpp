// End-to-end scenarios of the Windows DLL, run under Wine as a host would run
// them: through kiv.dll, on COM1, against the station simulator on the other
// side of a pseudo-terminal. scripts/wine-test starts one simulator per
// scenario with the options the scenario needs (see its table) and checks the
// simulator's log for broken rules afterwards; each scenario runs alone, as
// Wine.<Name>.
//
// The simulator is the station at address 2; the master is 0.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KivManager.h"
#include "Notice.h"

namespace {

constexpr uint8_t kStation = 2;
constexpr uint8_t kMaster = 0;
constexpr int kCeilingMs = 3000;  // the scenarios' timeouts for waits that are to succeed

std::vector<std::string> gNotices;

void RecordNotice(void*, const char* caption, const char* text) {
  gNotices.push_back(std::string(caption) + ": " + text);
}

// Variables preloaded from tests/win32/wine/vars.txt.
const uint8_t kVarItem[10] = {0x12, 0x08, 0x10, 0x02, 0x00, 0x01, 0x00, 0x00, 0x84, 0x00};
const std::vector<uint8_t> kVarValue = {0x12, 0x34, 0x56, 0x78};

void SetAddress(KivVarAdrBlock* block, const uint8_t (&item)[10]) {
  block->itemSpec = item[0];
  block->addressLength = item[1];
  std::memset(block->address, 0, sizeof block->address);
  std::memcpy(block->address, item + 2, 8);
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// A job for the simulated station, from the master.
struct StationJob : JobData {
  explicit StationJob(uint8_t type) : JobData(type) {
    masterAddress = kMaster;
    stationAddress = kStation;
  }
};

// A read of the preloaded variable.
struct ReadVarJob : StationJob {
  ReadVarJob() : StationJob(kJobReadVar) {
    SetAddress(&address, kVarItem);
    data.readVar.varAddresses = &address;
    data.readVar.varCount = 1;
  }
  ReadVarJob(const ReadVarJob&) = delete;
  ReadVarJob& operator=(const ReadVarJob&) = delete;
  KivVarAdrBlock address;
};

// An upload of the block name (a string literal).
struct UploadJob : StationJob {
  explicit UploadJob(const char* name) : StationJob(kJobUpload) {
    data.transfer.blockName = reinterpret_cast<uint8_t*>(const_cast<char*>(name));
    data.transfer.blockNameLength = static_cast<uint8_t>(std::strlen(name));
  }
};

// Keeps a message in the thread's queue on every pass of the waiting call, so
// the sink sees the transfer while it runs; terminates it once asked to.
class ProgressSink : public CKivMessageSink {
 public:
  ProgressSink(CKivManager* manager, bool terminate) : manager_(manager), terminate_(terminate) {}
  void Post() { ::PostThreadMessageA(::GetCurrentThreadId(), WM_APP + 1, 0, 0); }
  void HandleMessage(const KivHostMessage& message) override {
    if (message.message != WM_APP + 1) return;
    ++messages;
    int progress = manager_->GetFileProgress();
    if (progress > 0 && progress < 100) sawPartialProgress = true;
    // Only while the upload runs: the progress of the previous upload (100)
    // can still be there before this job starts, and a request made while no
    // job runs is dropped by the worker.
    if (terminate_ && progress > 0 && progress < 100 && !terminated) {
      terminated = true;
      manager_->TerminateJob();
    }
    Post();
  }
  int messages = 0;
  bool sawPartialProgress = false;
  bool terminated = false;

 private:
  CKivManager* manager_;
  bool terminate_;
};

class Wine : public ::testing::Test {
 protected:
  void SetUp() override {
    gNotices.clear();
    KivSetNoticeHandler(&RecordNotice, nullptr);
    ConfigData* config = nullptr;
    ASSERT_EQ(manager_.GetPointerToConfigData(&config), 0);
    config_ = config;
    TimingData& t = *config_->timing;
    // Ceilings a loaded machine meets: a wait ends as soon as its bytes come,
    // and a scenario that waits one out on purpose shortens it (see
    // FailureResetsLine).
    t.idleSleep = 5;
    t.lockTimeout = kCeilingMs;
    t.ackTimeout = kCeilingMs;
    t.responseTimeout = kCeilingMs;
    t.pollInterval = 2;
    t.bodyTimeout = kCeilingMs;
    t.sendTimeout = kCeilingMs;
    t.statusTimeout = kCeilingMs;
    t.modemStatusTimeout = kCeilingMs;
    t.modemResponseTimeout = kCeilingMs;
    t.modemPollInterval = 2;
    t.modemConnectTimeout = 1000;
    t.modemHangupTimeout = 1000;
    ComConfigData& com = *config_->comConfig;
    com.portNumber = 0;  // COM1
    com.baudRateIndex = 4;
    com.byteSizeIndex = 1;
    // A reopened pseudo-terminal refuses parity under Wine; the default even
    // parity is opened once, in LineOpenSettingsClose.
    com.parityIndex = 0;
    com.stopBitsIndex = 0;
    com.modem = false;
  }

  void TearDown() override {
    manager_.SetMessageSink(nullptr);
    manager_.EndConnection();
    KivSetNoticeHandler(nullptr, nullptr);
  }

  void Connect() { ASSERT_EQ(manager_.EstablishConnection(), 0) << manager_.GetLastKivError(); }

  void UseModem(bool crc) {
    config_->comConfig->modem = true;
    config_->comConfig->modemConfig->linkMode = crc ? 0 : 1;
    std::strcpy(config_->comConfig->modemConfig->dialCommand, "ATD123\r");
  }

  int FdlStatus(uint8_t* status = nullptr) {
    StationJob job(kJobFdlStatus);
    int result = manager_.FdlStatus(&job);
    if (status) *status = job.data.fdl.fdlStatus;
    return result;
  }

  int ReadVar(std::vector<uint8_t>* value) {
    ReadVarJob job;
    int result = manager_.ReadVar(&job);
    if (result == 0 && job.data.readVar.varValues) {
      const KivVarValueBlock& v = job.data.readVar.varValues[0];
      EXPECT_EQ(v.returnCode, 0xFF);
      value->assign(v.data, v.data + v.byteCount);
    }
    return result;
  }

  std::vector<uint8_t> UploadBuffer(const char* name, uint32_t* packed) {
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    *packed = manager_.HMI_Buffer_Upload(kStation, kMaster, &buffer, &length, name);
    std::vector<uint8_t> bytes;
    if (buffer) bytes.assign(buffer, buffer + length);
    KivFreeBuffer(buffer);
    return bytes;
  }

  CKivManager manager_;
  ConfigData* config_ = nullptr;
};

}  // namespace

// The line: the default settings on a fresh line, a second open refused,
// reopening with other settings, closing twice, and a port that is missing.
TEST_F(Wine, LineOpenSettingsClose) {
  ConfigData defaults;
  config_->comConfig->parityIndex = defaults.comConfig->parityIndex;
  Connect();
  EXPECT_EQ(manager_.EstablishConnection(), 1);
  EXPECT_EQ(manager_.GetLastKivError(), 0x504u);
  EXPECT_EQ(FdlStatus(), 0);

  // 19200 baud, one stop bit, 8 data bits, no parity; the line comes back.
  EXPECT_EQ(manager_.SetComConfig(0, 1, 0, 1, 0, false), 0);
  EXPECT_EQ(manager_.GetLastKivError(), 0u);
  EXPECT_EQ(FdlStatus(), 0);

  EXPECT_EQ(manager_.EndConnection(), 0);
  EXPECT_EQ(manager_.EndConnection(), 1);
  EXPECT_EQ(manager_.GetLastKivError(), 0x503u);
  StationJob job(kJobFdlStatus);
  EXPECT_EQ(manager_.FdlStatus(&job), 1);

  // COM9 does not exist: the notice carries the system's text, the last error
  // is left alone, and the line opens once the port is right again.
  CKivManager other;
  ConfigData* config = nullptr;
  other.GetPointerToConfigData(&config);
  config->comConfig->portNumber = 8;
  gNotices.clear();
  EXPECT_EQ(other.EstablishConnection(), 1);
  ASSERT_EQ(gNotices.size(), 1u);
  EXPECT_EQ(gNotices[0].rfind("Error COM-Port: Create(): ", 0), 0u) << gNotices[0];
  EXPECT_GT(gNotices[0].size(), std::strlen("Error COM-Port: Create(): "));
  EXPECT_EQ(other.GetLastKivError(), 0u);
  config->comConfig->portNumber = 0;
  config->comConfig->parityIndex = 0;
  EXPECT_EQ(other.EstablishConnection(), 0) << other.GetLastKivError();
  EXPECT_EQ(other.EndConnection(), 0);
}

// FDL status (the simulator's status byte is 0x33) and the ping.
TEST_F(Wine, FdlStatusAndPing) {
  Connect();
  uint8_t status = 0;
  EXPECT_EQ(FdlStatus(&status), 0);
  EXPECT_EQ(status, 0x33);
  EXPECT_EQ(manager_.HMI_Ping(kStation, kMaster), 0u);
}

TEST_F(Wine, ReadAndWriteVariables) {
  Connect();
  std::vector<uint8_t> value;
  ASSERT_EQ(ReadVar(&value), 0);
  EXPECT_EQ(value, kVarValue);

  uint8_t written[2] = {0xAB, 0xCD};
  KivVarAdrBlock address;
  SetAddress(&address, kVarItem);
  KivVarValueBlock newValue;
  newValue.returnCode = 0x00;
  newValue.transportSize = 4;
  newValue.length = 16;
  newValue.data = written;
  newValue.byteCount = 2;
  StationJob job(kJobWriteVar);
  job.data.writeVar.varAddresses = &address;
  job.data.writeVar.varValues = &newValue;
  job.data.writeVar.varCount = 1;
  ASSERT_EQ(manager_.WriteVar(&job), 0);
  ASSERT_EQ(job.data.writeVar.writeResultCount, 1);
  EXPECT_EQ(job.data.writeVar.writeResults[0], 0xFF);

  ASSERT_EQ(ReadVar(&value), 0);
  EXPECT_EQ(value, std::vector<uint8_t>(written, written + 2));
}

// Both downloads, then uploads of what went in: into a buffer, through a file.
TEST_F(Wine, DownloadsAndUploads) {
  Connect();
  const std::vector<uint8_t> ms = Pattern(700, 1);
  const std::vector<uint8_t> td = Pattern(500, 9);
  ASSERT_EQ(manager_.SetDownloadType(1), 0);
  ASSERT_EQ(manager_.HMI_Buffer_Download(kStation, kMaster, ms.data(),
                                         static_cast<uint32_t>(ms.size()), "MSBLOCK"),
            0u);
  ASSERT_EQ(manager_.SetDownloadType(0), 0);
  ASSERT_EQ(manager_.HMI_Buffer_Download(kStation, kMaster, td.data(),
                                         static_cast<uint32_t>(td.size()), "TDBLOCK"),
            0u);

  uint32_t packed = 1;
  EXPECT_EQ(UploadBuffer("MSBLOCK", &packed), ms);
  EXPECT_EQ(packed, 0u);
  EXPECT_EQ(manager_.GetFileProgress(), 100);

  const char* path = "kiv_wine_upload.bin";
  ASSERT_EQ(manager_.HMI_File_Upload(kStation, kMaster, path, "TDBLOCK"), 0u);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  EXPECT_EQ(file, td);

  // And back from the file under another name.
  ASSERT_EQ(manager_.SetDownloadType(1), 0);
  ASSERT_EQ(manager_.HMI_File_Download(kStation, kMaster, path, "FILEBLOCK"), 0u);
  EXPECT_EQ(UploadBuffer("FILEBLOCK", &packed), td);
  std::remove(path);
}

// A long upload (the simulator paces the line): progress seen while it runs
// through the message sink; a second upload terminated from the sink returns
// 8, and the line is reset and usable afterwards.
TEST_F(Wine, UploadProgressAndTermination) {
  Connect();
  const char name[] = "BIGBLOCK";
  {
    ProgressSink sink(&manager_, false);
    manager_.SetMessageSink(&sink);
    sink.Post();
    UploadJob job(name);
    ASSERT_EQ(manager_.Upload(&job), 0);
    EXPECT_EQ(job.data.transfer.blockDataLength, 4000u);
    EXPECT_GT(sink.messages, 0);
    EXPECT_TRUE(sink.sawPartialProgress);
    manager_.SetMessageSink(nullptr);
  }
  {
    ProgressSink sink(&manager_, true);
    manager_.SetMessageSink(&sink);
    sink.Post();
    UploadJob job(name);
    EXPECT_EQ(manager_.Upload(&job), 8);
    EXPECT_TRUE(sink.terminated);
    EXPECT_EQ(job.status, 1u);
    manager_.SetMessageSink(nullptr);
  }
  EXPECT_EQ(manager_.GetLastKivError(), 0u);
  EXPECT_EQ(FdlStatus(), 0);
}

TEST_F(Wine, ProgramAssociationUniversalAndDe2) {
  Connect();
  StationJob stop(kJobPiStop);
  EXPECT_EQ(manager_.PiStop(&stop), 0) << stop.status;
  EXPECT_EQ(stop.data.program.piResult, 0xFF);
  StationJob start(kJobPiStart);
  EXPECT_EQ(manager_.PiStart(&start), 0) << start.status;
  EXPECT_EQ(start.data.program.piResult, 0xFF);

  StationJob association(kJobAssociation);
  EXPECT_EQ(manager_.EstablishAssociation(&association), 0) << association.status;

  // The simulator echoes universal and DE2 requests.
  uint8_t request[5] = {0x31, 0x01, 0x02, 0xAA, 0xBB};
  StationJob universal(kJobUniversal);
  universal.data.bytes.requestBytes = request;
  universal.data.bytes.requestByteCount = 5;
  universal.data.bytes.parameterLength = 3;
  universal.data.bytes.dataLength = 2;
  ASSERT_EQ(manager_.UniversalService(&universal), 0) << universal.status;
  ASSERT_NE(universal.data.bytes.answerBytes, nullptr);
  EXPECT_GT(universal.data.bytes.answerByteCount, 0);

  // The library puts the leading 0x00 of the parameters in front.
  uint8_t de2Request[2] = {0x05, 0x01};
  StationJob de2(kJobDE2);
  de2.data.bytes.requestBytes = de2Request;
  de2.data.bytes.requestByteCount = 2;
  de2.data.bytes.parameterLength = 3;
  de2.data.bytes.dataLength = 0;
  ASSERT_EQ(manager_.DE2Function(&de2), 0) << de2.status;
  ASSERT_EQ(de2.data.bytes.answerByteCount, 3);
  EXPECT_EQ(de2.data.bytes.answerBytes[0], 0x00);
}

// A modem line in plain mode: dialled on connect, hung up on disconnect.
TEST_F(Wine, ModemDialogue) {
  UseModem(false);
  Connect();
  std::vector<uint8_t> value;
  EXPECT_EQ(ReadVar(&value), 0);
  EXPECT_EQ(value, kVarValue);
  EXPECT_EQ(manager_.EndConnection(), 0);
}

// A modem that answers the dial with NO CARRIER and then stays silent.
TEST_F(Wine, ModemNoCarrier) {
  UseModem(false);
  EXPECT_EQ(manager_.EstablishConnection(), 5);
  EXPECT_EQ(manager_.GetLastKivError(), 0x204u);
}

// CRC mode: every frame with its CRC trailer, no polls and no short
// acknowledgements; a variable read and a block transfer both ways.
TEST_F(Wine, CrcMode) {
  UseModem(true);
  Connect();
  std::vector<uint8_t> value;
  EXPECT_EQ(ReadVar(&value), 0);
  EXPECT_EQ(value, kVarValue);
  const std::vector<uint8_t> block = Pattern(600, 3);
  ASSERT_EQ(manager_.HMI_Buffer_Download(kStation, kMaster, block.data(),
                                         static_cast<uint32_t>(block.size()), "CRCBLOCK"),
            0u);
  uint32_t packed = 1;
  EXPECT_EQ(UploadBuffer("CRCBLOCK", &packed), block);
  EXPECT_EQ(packed, 0u);
}

// Faults of the station on the first three requests (see the simulator's
// options in scripts/wine-test): each job fails with its result class and
// code, the line is closed and opened again, and the next job goes through.
TEST_F(Wine, FailureResetsLine) {
  Connect();
  // Only the timeout a fault waits out is short; the waits that are to
  // succeed (the acknowledgement, the first bytes of the truncated answer)
  // keep the fixture's ceilings.
  struct Case {
    const char* fault;
    int responseTimeoutMs;
    int bodyTimeoutMs;
    int result;
    uint32_t status;
  };
  const Case cases[] = {
      {"never answers its polls", 500, kCeilingMs, 1, 0x107},
      {"truncated answer", kCeilingMs, 500, 1, 0x117},
      {"wrong frame check", kCeilingMs, kCeilingMs, 1, 0x102},
  };
  TimingData& t = *config_->timing;
  for (const Case& c : cases) {
    t.responseTimeout = c.responseTimeoutMs;
    t.bodyTimeout = c.bodyTimeoutMs;
    ReadVarJob job;
    EXPECT_EQ(manager_.ReadVar(&job), c.result) << c.fault;
    EXPECT_EQ(job.status, c.status) << c.fault;
    EXPECT_EQ(manager_.GetLastKivError(), 0u) << c.fault;
  }
  t.responseTimeout = kCeilingMs;
  t.bodyTimeout = kCeilingMs;
  std::vector<uint8_t> value;
  EXPECT_EQ(ReadVar(&value), 0);
  EXPECT_EQ(value, kVarValue);
}

// The station hangs up in the middle of an answer: the read fails at once
// with the system's code (Wine reports the pseudo-terminal whose other side
// closed as a broken pipe), the line cannot be opened again, and later jobs
// are refused.
TEST_F(Wine, StationHangsUp) {
  Connect();
  ReadVarJob job;
  EXPECT_EQ(manager_.ReadVar(&job), 1);
  EXPECT_EQ(job.status, static_cast<uint32_t>(ERROR_BROKEN_PIPE));
  EXPECT_NE(manager_.GetLastKivError(), 0u);
  std::vector<uint8_t> value;
  EXPECT_EQ(ReadVar(&value), 1);
  EXPECT_EQ(manager_.GetLastKivError(), 0x503u);
}

// A network port of ser2net in front of the simulator's pseudo-terminal
// (scripts/wine-test starts it and names it in KIV_WINE_NET_URL), reached
// through KivMapComPort: a read, blocks full of 0xFF both ways, a reopen with
// other settings, and a refused port's notice.
namespace {

constexpr uint32_t kConnectionRefused = 10061;  // WSAECONNREFUSED

void RunOverNetwork(CKivManager& manager, ConfigData* config, bool rfc2217) {
  const char* url = std::getenv("KIV_WINE_NET_URL");
  ASSERT_NE(url, nullptr) << "KIV_WINE_NET_URL is not set";
  KivMapComPort(0, url);
  config->timing->ackTimeout = 1000;
  ASSERT_EQ(manager.EstablishConnection(), 0) << manager.GetLastKivError();
  ReadVarJob read;
  ASSERT_EQ(manager.ReadVar(&read), 0);

  std::vector<uint8_t> block = Pattern(3000, 3);
  for (size_t i = 0; i < block.size(); i += 2) block[i] = 0xFF;
  ASSERT_EQ(manager.SetDownloadType(1), 0);
  ASSERT_EQ(manager.HMI_Buffer_Download(kStation, kMaster, block.data(),
                                        static_cast<uint32_t>(block.size()), "NETBLOCK"),
            0u);
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(manager.HMI_Buffer_Upload(kStation, kMaster, &buffer, &length, "NETBLOCK"), 0u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), block);
  KivFreeBuffer(buffer);

  if (rfc2217) {
    // 19200 baud, sent to the server and acknowledged; the line comes back.
    EXPECT_EQ(manager.SetComConfig(0, 1, 0, 1, 0, false), 0);
    EXPECT_EQ(manager.GetLastKivError(), 0u);
    StationJob status(kJobFdlStatus);
    EXPECT_EQ(manager.FdlStatus(&status), 0);
  }
  EXPECT_EQ(manager.EndConnection(), 0);

  CKivManager other;
  ConfigData* otherConfig = nullptr;
  other.GetPointerToConfigData(&otherConfig);
  otherConfig->comConfig->portNumber = 5;
  KivMapComPort(5, "tcp://127.0.0.1:1");
  gNotices.clear();
  EXPECT_EQ(other.EstablishConnection(), 1);
  ASSERT_EQ(gNotices.size(), 1u);
  EXPECT_EQ(gNotices[0], "Error COM-Port: Create(): " + kiv::platform::SystemErrorText(kConnectionRefused));
  KivMapComPort(5, nullptr);
  KivMapComPort(0, nullptr);
}

}  // namespace

TEST_F(Wine, NetworkPortRaw) {
  RunOverNetwork(manager_, config_, false);
}

TEST_F(Wine, NetworkPortRfc2217) {
  RunOverNetwork(manager_, config_, true);
}
