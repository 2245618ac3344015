// The manager's file and HMI calls running the real transfer services against
// the simulated station: the length texts the station receives, files written
// and read byte for byte, a missing file, and a failed buffer upload.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "SystemError.h"
#include "TransferFixture.h"

namespace {

using namespace transfertest;

class FileAndHmiCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv-transfer-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(m_.Open()) << m_.line().Error() << " " << m_.manager().GetLastKivError();
  }
  void TearDown() override {
    for (const std::string& file : files_) std::remove(file.c_str());
    ::rmdir(dir_.c_str());
  }

  std::string Path(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }
  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A file job of the given type between master 0 and station 2.
  JobData FileJob(uint8_t type, const std::string& path) {
    JobData job(type);
    job.masterAddress = 0;
    job.stationAddress = 2;
    job.data.file.blockName = name_;
    job.data.file.blockNameLength = sizeof name_;
    path_ = path;
    job.data.file.fileName = const_cast<char*>(path_.c_str());
    return job;
  }

  // The length text of the only begin request with this function code.
  Bytes LengthTextOfBegin(uint8_t code) {
    const std::vector<MasterPdu> begins = PdusWithCode(m_.line(), code);
    EXPECT_EQ(begins.size(), 1u);
    if (begins.empty()) return {};
    const Bytes& p = begins[0].params;
    const size_t n = p.size() > 8 ? p[8] : 0;
    EXPECT_EQ(p.at(2), 1) << "length-text flag";
    if (p.size() < 10 + n) return {};
    return Bytes(p.begin() + static_cast<long>(10 + n), p.end());
  }

  ManagerOnLine m_;
  std::string dir_;
  std::vector<std::string> files_;
  std::string path_;
  uint8_t name_[4] = {'D', 'B', '1', '7'};
};

TEST_F(FileAndHmiCalls, FileDownloadWithJobType4SendsTheFileLengthText) {
  const Bytes contents = Pattern(300);
  JobData job = FileJob(kJobFileMMDownloadText, WriteFile("block.bin", contents));
  ASSERT_EQ(m_.manager().File_MM_Download(&job), 0) << m_.manager().GetLastKivError();
  EXPECT_EQ(LengthTextOfBegin(0x1A), kivtest::FromHex("00 30 30 30 33 30 30 00 00 00 00 00 00"));
  EXPECT_EQ(m_.station().GetBlock(Bytes(name_, name_ + sizeof name_)), contents);
  EXPECT_NO_VIOLATIONS(m_.line());
}

TEST_F(FileAndHmiCalls, HmiFileDownloadSendsTheHmiLengthText) {
  const Bytes contents = Pattern(300);
  const std::string path = WriteFile("block.bin", contents);
  // The manager starts with the master-driven download.
  ASSERT_EQ(m_.manager().HMI_File_Download(2, 0, path.c_str(), "DB17"), 0u);
  EXPECT_EQ(LengthTextOfBegin(0xFA), kivtest::FromHex("00 30 30 30 30 30 30 30 30 30 33 30 30"));
  EXPECT_EQ(m_.station().GetBlock(Bytes(name_, name_ + sizeof name_)), contents);
  EXPECT_NO_VIOLATIONS(m_.line());
}

TEST_F(FileAndHmiCalls, MissingFileGivesTheSystemCodeAndQueuesNothing) {
  const std::string missing = Path("missing.bin");
  JobData job = FileJob(kJobFileMMDownloadText, missing);
  EXPECT_EQ(m_.manager().File_MM_Download(&job), kiv::kResultSystem);
  EXPECT_EQ(m_.manager().GetLastKivError(), kiv::platform::FileNotFoundError());
  EXPECT_EQ(m_.manager().HMI_File_Download(2, 0, missing.c_str(), "DB17"),
            uint32_t{kiv::kResultSystem} << 16 | kiv::platform::FileNotFoundError());
  EXPECT_EQ(m_.station().RequestCount(), 0u);
  EXPECT_NO_VIOLATIONS(m_.line());
}

// A file of 4 GiB and more does not fit the block length a transfer carries:
// each download call refuses it with its file error before anything is sent.
// The file is sparse: nothing of that size is written to disk.
TEST_F(FileAndHmiCalls, FileBeyond32BitsIsRefusedBeforeAnythingIsSent) {
  const std::string path = WriteFile("huge.bin", {});
  ASSERT_EQ(::truncate(path.c_str(), (off_t{1} << 32) + 10), 0) << errno;
  for (uint8_t type :
       {kJobFileMMDownloadText, kJobFileMSDownloadText, kJobFileMMDownload, kJobFileMSDownload}) {
    SCOPED_TRACE(static_cast<int>(type));
    JobData job = FileJob(type, path);
    EXPECT_EQ(m_.manager().File_MS_Download(&job), kiv::kResultSystem);
    EXPECT_EQ(m_.manager().GetLastKivError(), static_cast<uint32_t>(EFBIG));
  }
  EXPECT_EQ(m_.manager().HMI_File_Download(2, 0, path.c_str(), "DB17"),
            uint32_t{kiv::kResultFailed} << 16 | kiv::kErrDownloadLength);
  EXPECT_EQ(m_.station().RequestCount(), 0u);
  EXPECT_NO_VIOLATIONS(m_.line());
}

TEST_F(FileAndHmiCalls, UploadsIntoAFileAndAHostBuffer) {
  const Bytes block = Pattern(5000);
  m_.station().SetBlock(Bytes(name_, name_ + sizeof name_), block);
  const std::string path = WriteFile("upload.bin", Pattern(7, 9));  // replaced
  JobData job = FileJob(kJobFileUpload, path);
  ASSERT_EQ(m_.manager().File_Upload(&job), 0) << m_.manager().GetLastKivError();
  EXPECT_EQ(ReadFile(path), block);

  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(m_.manager().HMI_Buffer_Upload(2, 0, &buffer, &length, "DB17"), 0u);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(Bytes(buffer, buffer + length), block);
  KivFreeBuffer(buffer);
  EXPECT_NO_VIOLATIONS(m_.line());
}

// A write that stops short of the block (here at the process's file size
// limit) is a failure with the system's code, not a success with a cut file.
TEST_F(FileAndHmiCalls, ShortWriteOfTheUploadedFileGivesResult2) {
  m_.station().SetBlock(Bytes(name_, name_ + sizeof name_), Pattern(5000));
  const std::string path = Path("cut.bin");
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old;
  limit.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

  JobData job = FileJob(kJobFileUpload, path);
  const int fileResult = m_.manager().File_Upload(&job);
  const uint32_t fileError = m_.manager().GetLastKivError();
  const uint32_t hmi = m_.manager().HMI_File_Upload(2, 0, path.c_str(), "DB17");
  setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(fileResult, kiv::kResultSystem);
  EXPECT_EQ(fileError, static_cast<uint32_t>(EFBIG));
  EXPECT_EQ(hmi, uint32_t{kiv::kResultSystem} << 16 | EFBIG);
  EXPECT_NO_VIOLATIONS(m_.line());
}

// A failure on the link (here a corrupt begin answer) is reported as "no
// block" whatever the job's own code. This call waits out the manager's pause
// after a failed job.
TEST_F(FileAndHmiCalls, FailedBufferUploadGives1And0x508) {
  m_.station().SetBlock(Bytes(name_, name_ + sizeof name_), Pattern(100));
  m_.station().AddFault(kivsim::Fault::Of(kivsim::FaultKind::kBadFcs));
  uint8_t* buffer = reinterpret_cast<uint8_t*>(&path_);
  uint32_t length = 7;
  EXPECT_EQ(m_.manager().HMI_Buffer_Upload(2, 0, &buffer, &length, "DB17"),
            uint32_t{1} << 16 | kiv::kErrNoBlock);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(length, 0xFFFFFFFFu);
  EXPECT_NO_VIOLATIONS(m_.line());
}

}  // namespace
