// File and HMI calls: the private jobs they build, the files they read and
// write, the length texts and the packed results.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "KivManagerInternal.h"
#include "ManagerFixture.h"

namespace {

using kivtest::Pty;
using Bytes = std::vector<uint8_t>;

// The count is passed because the expected texts contain zero bytes, at which a plain C string
// would end.
Bytes Text(const char* bytes, size_t count) {
  return Bytes(bytes, bytes + count);
}

// Both texts have 13 bytes. The file text is a zero byte, six digits and six zero bytes; the HMI
// text is a zero byte and twelve digits.
TEST(LengthTexts, FileAndHmiTextsOfThreeHundredBytes) {
  uint8_t text[kiv::manager::kLengthTextSize];
  kiv::manager::BuildFileLengthText(300, text);
  // The literal is split after \0 because an octal escape takes up to three digits: written in one
  // piece, \0000300 would be a zero byte and "0300", five bytes instead of seven.
  EXPECT_EQ(Bytes(text, text + 13), Text("\0"
                                         "000300"
                                         "\0\0\0\0\0\0",
                                         13));
  // A seventh digit takes the place of the leading zero byte, so 9999999 is the largest length
  // this layout can hold.
  kiv::manager::BuildFileLengthText(1234567, text);
  EXPECT_EQ(Bytes(text, text + 13), Text("1234567"
                                         "\0\0\0\0\0\0",
                                         13));
  kiv::manager::BuildFileLengthText(0, text);
  EXPECT_EQ(Bytes(text, text + 13), Text("\0"
                                         "000000"
                                         "\0\0\0\0\0\0",
                                         13));

  kiv::manager::BuildHmiLengthText(300, text);
  EXPECT_EQ(Bytes(text, text + 13), Text("\0"
                                         "000000000300",
                                         13));
  // The largest length the HMI downloads accept; 99999999 is refused in the download test below.
  kiv::manager::BuildHmiLengthText(99999998, text);
  EXPECT_EQ(Bytes(text, text + 13), Text("\0"
                                         "000099999998",
                                         13));
}

// What the worker saw of a job.
struct SeenJob {
  uint8_t type = 0xFF;
  uint8_t station = 0, master = 0;
  Bytes name;
  Bytes block;
  Bytes lengthText;
  // Tells a null lengthText pointer from a text of length zero, which would both leave lengthText
  // empty.
  bool hasLengthText = false;
};

// Connects the manager over a pseudo terminal, but lets an executor answer the jobs. Open installs
// that executor and connects; it copies what it gets into seen_, which the tests compare with the
// arguments of the host call. Files live in a temporary directory of the test's own.
class ManagerTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Ok());
    kivtest::UseFastTiming(manager_);
    kivtest::UsePty(manager_, 0, pty_);
    char pattern[] = "/tmp/kiv-transfer-XXXXXX";
    // mkdtemp writes the final name over the X characters, so pattern must be a writable array and
    // dir_ is taken from it afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    manager_.EndConnection();
    KivMapComPort(0, nullptr);
    // rmdir removes an empty directory only, so the files go first. For a path that was never
    // created remove just fails, and its result is ignored.
    for (const std::string& file : files_) std::remove(file.c_str());
    ::rmdir(dir_.c_str());
  }

  // Opens the line; every job is recorded and then ended with result.
  void Open(int result = 0, Bytes upload = {}) {
    // result and upload are captured by value because the executor runs after Open has returned.
    KivManagerPrivate::Runner(manager_)->SetExecutor(
        [this, result, upload](JobData* data, uint32_t* error) {
          std::lock_guard<std::mutex> lock(guard_);
          SeenJob job;
          job.type = data->jobType;
          job.station = data->stationAddress;
          job.master = data->masterAddress;
          const JobData::Transfer& t = data->data.transfer;
          // Relies on the numbering of the job types: those up to kJobMSDownload use the transfer
          // member. Other types, such as the ping's, are recorded without touching its fields.
          const bool transfer = data->jobType <= kJobMSDownload;
          if (transfer && t.blockName != nullptr)
            job.name.assign(t.blockName, t.blockName + t.blockNameLength);
          if (!transfer) {
          } else if (data->jobType == kJobUpload) {
            // An upload gets a block on result 0 alone. With any other result blockData stays as
            // it came, which is how the tests produce an upload that delivers nothing.
            if (result == 0) {
              // The array is handed over in the record and not freed here. The extra byte is not
              // counted in blockDataLength.
              data->data.transfer.blockData = new uint8_t[upload.size() + 1];
              std::copy(upload.begin(), upload.end(), data->data.transfer.blockData);
              data->data.transfer.blockDataLength = static_cast<uint32_t>(upload.size());
            }
          } else {
            // The bytes are copied, so a test can compare them after the call has returned and its
            // buffers are gone.
            job.block.assign(t.blockData, t.blockData + t.blockDataLength);
            job.hasLengthText = t.lengthText != nullptr;
            if (t.lengthText)
              job.lengthText.assign(t.lengthText, t.lengthText + t.lengthTextLength);
          }
          seen_.push_back(job);
          // Class 4 also carries two error bytes, which the tests expect in the host's record or
          // packed into the HMI result.
          if (result == 4) {
            data->errorClass = 0x81;
            data->errorCode = 0x04;
          }
          *error = 0x11A;
          return result;
        });
    ASSERT_EQ(manager_.EstablishConnection(), 0);
  }

  // Returns a copy made under the lock, since the executor appends to seen_ from the worker.
  std::vector<SeenJob> Seen() {
    std::lock_guard<std::mutex> lock(guard_);
    return seen_;
  }

  // Notes the path for removal in TearDown; it creates no file.
  std::string Path(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }
  // The stream is closed when the function returns, so the caller finds the file complete.
  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = Path(name);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // A file that cannot be opened reads as empty.
  static Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The record holds pointers, not copies: blockName points to name_ and fileName into paths_, so
  // it must not outlive the fixture.
  JobData FileRecord(uint8_t type, const std::string& path) {
    JobData job(type);
    job.stationAddress = 2;
    job.masterAddress = 1;
    job.data.file.blockName = name_;
    // Three bytes, with no terminator: the name is given by its length.
    job.data.file.blockNameLength = sizeof name_;
    // A std::list does not move its elements when it grows, so the c_str pointers in earlier
    // records stay valid. In a vector, a reallocation could invalidate them.
    paths_.push_back(path);
    job.data.file.fileName = const_cast<char*>(paths_.back().c_str());
    return job;
  }

  Pty pty_;
  CKivManager manager_;
  std::string dir_;
  std::vector<std::string> files_;
  std::list<std::string> paths_;  // the records point into them
  uint8_t name_[3] = {'D', 'B', '1'};
  std::mutex guard_;
  std::vector<SeenJob> seen_;
};

// The values wrap at 256, for example byte 37 is 259 - 256 = 3. Since 7 is odd, the sequence
// repeats after 256 bytes and not sooner, so a lost or shifted part shows in a comparison.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  return bytes;
}

TEST_F(ManagerTransfer, FileDownloadsChooseTheJobAndTheLengthTextByJobType) {
  Open();
  const Bytes contents = Pattern(300);
  const std::string path = WriteFile("block.bin", contents);
  struct Case {
    uint8_t hostType;
    bool mm;  // through File_MM_Download (the calls are the same)
    uint8_t jobType;
    bool lengthText;
  };
  // The record's type decides, not the method: the second row goes through File_MM_Download and
  // still queues an MS job. The last row shows that an upload type handed to a download call
  // becomes an MS download without a length text.
  const Case cases[] = {
      {kJobFileMMDownloadText, true, kJobMMDownload, true},
      {kJobFileMSDownloadText, true, kJobMSDownload, true},
      {kJobFileMMDownload, false, kJobMMDownload, false},
      {kJobFileMSDownload, false, kJobMSDownload, false},
      {kJobFileUpload, true, kJobMSDownload, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.hostType));
    JobData job = FileRecord(c.hostType, path);
    EXPECT_EQ(c.mm ? manager_.File_MM_Download(&job) : manager_.File_MS_Download(&job), 0);
    // The list grows from case to case, so the last entry belongs to this one.
    const SeenJob seen = Seen().back();
    EXPECT_EQ(seen.type, c.jobType);
    EXPECT_EQ(seen.station, 2);
    EXPECT_EQ(seen.master, 1);
    EXPECT_EQ(seen.name, Text("DB1", 3));
    EXPECT_EQ(seen.block, contents);
    EXPECT_EQ(seen.hasLengthText, c.lengthText);
    if (c.lengthText) {
      EXPECT_EQ(seen.lengthText, Text("\0"
                                      "000300"
                                      "\0\0\0\0\0\0",
                                      13));
    }
  }
}

TEST_F(ManagerTransfer, FileDownloadRefusalsQueueNothing) {
  Open();
  // A missing file: the system's code.
  JobData missing = FileRecord(kJobFileMSDownload, dir_ + "/missing.bin");
  // Result 2 goes with an error code of the system, result 1 with one of the manager's own.
  EXPECT_EQ(manager_.File_MS_Download(&missing), 2);
  EXPECT_EQ(manager_.GetLastKivError(), static_cast<uint32_t>(ENOENT));

  // Ten million bytes do not fit a length text; without one they go.
  const std::string big = Path("big.bin");
  { std::ofstream create(big, std::ios::binary); }
  // truncate extends the empty file to 10000000 bytes of zeros. That is eight digits, one more
  // than the file length text can hold.
  ASSERT_EQ(::truncate(big.c_str(), 10000000), 0);
  JobData withText = FileRecord(kJobFileMSDownloadText, big);
  EXPECT_EQ(manager_.File_MS_Download(&withText), 1);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrDownloadLength);
  EXPECT_TRUE(Seen().empty());
  JobData withoutText = FileRecord(kJobFileMSDownload, big);
  EXPECT_EQ(manager_.File_MS_Download(&withoutText), 0);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].block.size(), 10000000u);

  // Unset members, then a closed line.
  JobData noName = FileRecord(kJobFileMSDownload, big);
  noName.data.file.fileName = nullptr;
  EXPECT_EQ(manager_.File_MS_Download(&noName), 1);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrInvalidArgument);
  JobData noStation = FileRecord(kJobFileMSDownload, big);
  // 0xFF marks a station address that was not set.
  noStation.stationAddress = 0xFF;
  EXPECT_EQ(manager_.File_Upload(&noStation), 1);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrInvalidArgument);
  EXPECT_EQ(manager_.File_Upload(nullptr), 1);
  manager_.EndConnection();
  // The same record went through above, so the closed line is the one reason left to refuse it.
  EXPECT_EQ(manager_.File_MS_Download(&withoutText), 1);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrNotConnected);
  EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(ManagerTransfer, FileUploadReplacesTheFileWithTheBlock) {
  const Bytes block = Pattern(1000);
  Open(0, block);
  // The old file is longer than the block, so a tail left behind by overwriting without truncating
  // would show.
  const std::string path = WriteFile("upload.bin", Pattern(5000));
  JobData job = FileRecord(kJobFileUpload, path);
  EXPECT_EQ(manager_.File_Upload(&job), 0);
  EXPECT_EQ(ReadFile(path), block);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].type, kJobUpload);
  EXPECT_EQ(Seen()[0].name, Text("DB1", 3));

  // A file that cannot be created: the system's code.
  JobData nowhere = FileRecord(kJobFileUpload, dir_ + "/no/such/dir/upload.bin");
  EXPECT_EQ(manager_.File_Upload(&nowhere), 2);
  EXPECT_EQ(manager_.GetLastKivError(), static_cast<uint32_t>(ENOENT));
}

TEST_F(ManagerTransfer, AFailedFileUploadLeavesTheFileAndCopiesTheErrors) {
  Open(4);
  const Bytes old = Pattern(10);
  const std::string path = WriteFile("kept.bin", old);
  JobData job = FileRecord(kJobFileUpload, path);
  EXPECT_EQ(manager_.File_Upload(&job), 4);
  EXPECT_EQ(job.errorClass, 0x81);
  EXPECT_EQ(job.errorCode, 0x04);
  // The two error bytes reach the host's record, but the executor's 0x11A does not appear in its
  // status.
  EXPECT_EQ(job.status, 0u);
  // The old contents survive, so the file must not be truncated before the upload has succeeded.
  EXPECT_EQ(ReadFile(path), old);
}

TEST_F(ManagerTransfer, HmiBufferUploadHandsTheBlockToTheHost) {
  const Bytes block = Pattern(77);
  Open(0, block);
  uint8_t* buffer = reinterpret_cast<uint8_t*>(&name_);  // must be replaced
  uint32_t length = 5;
  EXPECT_EQ(manager_.HMI_Buffer_Upload(2, 1, &buffer, &length, "OB1"), 0u);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(length, block.size());
  EXPECT_EQ(Bytes(buffer, buffer + length), block);
  // After a successful upload the buffer belongs to the host, which gives it back through
  // KivFreeBuffer.
  KivFreeBuffer(buffer);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].name, Text("OB1", 3));
  EXPECT_EQ(Seen()[0].station, 2);
  EXPECT_EQ(Seen()[0].master, 1);

  // Refused before anything is queued; the host's pointers stay untouched.
  struct Case {
    uint8_t station, master;
    bool buffer, length, name;
    uint32_t want;
  };
  // Each row spoils one argument. The expected value packs the result class into the upper half
  // and the error code into the lower: class 1 and 0xEF02 give 0x1EF02.
  const Case cases[] = {
      {0xFF, 1, true, true, true, 0x1EF02}, {2, 0xFF, true, true, true, 0x1EF02},
      {2, 1, false, true, true, 0x1EF02},   {2, 1, true, false, true, 0x1EF02},
      {2, 1, true, true, false, 0x1EF02},
  };
  for (const Case& c : cases) {
    uint8_t* untouched = reinterpret_cast<uint8_t*>(&name_);
    uint32_t untouchedLength = 5;
    EXPECT_EQ(
        manager_.HMI_Buffer_Upload(c.station, c.master, c.buffer ? &untouched : nullptr,
                                   c.length ? &untouchedLength : nullptr, c.name ? "OB1" : nullptr),
        c.want);
    EXPECT_EQ(untouched, reinterpret_cast<uint8_t*>(&name_));
    EXPECT_EQ(untouchedLength, 5u);
  }
  // A name too long for blockNameLength is refused, not cut.
  const std::string longName(256, 'N');
  EXPECT_EQ(manager_.HMI_Buffer_Upload(2, 1, &buffer, &length, longName.c_str()),
            0x10000u | kiv::kErrBlockNameLength);
  manager_.EndConnection();
  EXPECT_EQ(manager_.HMI_Buffer_Upload(2, 1, &buffer, &length, "OB1"), 0x10503u);
  EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(ManagerTransfer, HmiBufferUploadThatDeliversNoBlockGives1288) {
  Open(1);
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  // Class 1 with 0x508, which is 1288. The executor's own 0x11A is not what the host gets.
  EXPECT_EQ(manager_.HMI_Buffer_Upload(2, 1, &buffer, &length, "OB1"), 0x10508u);
  EXPECT_EQ(buffer, nullptr);
  // The length is overwritten on this failure too, so a host must look at the result or the
  // pointer before using it.
  EXPECT_EQ(length, 0xFFFFFFFFu);
}

TEST_F(ManagerTransfer, HmiBufferUploadRefusedByTheStationPacksItsErrorBytes) {
  Open(4);
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  // Class 4 and the two error bytes are packed as 4 << 16 | 0x81 << 8 | 0x04 = 0x48104.
  EXPECT_EQ(manager_.HMI_Buffer_Upload(2, 1, &buffer, &length, "OB1"), 0x48104u);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(ManagerTransfer, HmiDownloadsFollowTheDownloadTypeAndSendTheLengthText) {
  Open();
  const Bytes contents = Pattern(300);
  EXPECT_EQ(manager_.HMI_Buffer_Download(2, 1, contents.data(), 300, "DB7"), 0u);
  ASSERT_EQ(Seen().size(), 1u);
  // Without a SetDownloadType call the HMI downloads queue MS jobs; type 0, set below, switches
  // them to MM.
  EXPECT_EQ(Seen()[0].type, kJobMSDownload);
  EXPECT_EQ(Seen()[0].name, Text("DB7", 3));
  EXPECT_EQ(Seen()[0].block, contents);
  EXPECT_EQ(Seen()[0].lengthText, Text("\0"
                                       "000000000300",
                                       13));

  ASSERT_EQ(manager_.SetDownloadType(0), 0);
  const std::string path = WriteFile("hmi.bin", contents);
  EXPECT_EQ(manager_.HMI_File_Download(2, 1, path.c_str(), "DB8"), 0u);
  ASSERT_EQ(Seen().size(), 2u);
  EXPECT_EQ(Seen()[1].type, kJobMMDownload);
  EXPECT_EQ(Seen()[1].block, contents);
  EXPECT_EQ(Seen()[1].lengthText, Text("\0"
                                       "000000000300",
                                       13));

  // Refusals, in the order of the checks.
  EXPECT_EQ(manager_.HMI_Buffer_Download(0xFF, 1, contents.data(), 300, "DB7"), 0x1EF02u);
  EXPECT_EQ(manager_.HMI_Buffer_Download(2, 1, nullptr, 300, "DB7"), 0x1EF02u);
  // The length is refused before the block is touched, as contents holds just 300 bytes.
  EXPECT_EQ(manager_.HMI_Buffer_Download(2, 1, contents.data(), 99999999, "DB7"), 0x10F06u);
  EXPECT_EQ(manager_.HMI_File_Download(2, 1, nullptr, "DB8"), 0x1EF02u);
  const uint32_t missing = manager_.HMI_File_Download(2, 1, (dir_ + "/missing.bin").c_str(), "DB8");
  // An error of the system is packed with class 2, as in the file calls: ENOENT is 2 on Linux,
  // which gives 0x20002.
  EXPECT_EQ(missing, (2u << 16) | static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(Seen().size(), 2u);

  // One byte below the limit passes the length check and meets the line check.
  manager_.EndConnection();
  EXPECT_EQ(manager_.HMI_Buffer_Download(2, 1, contents.data(), 99999998, "DB7"), 0x10503u);
}

TEST_F(ManagerTransfer, HmiFileUploadWritesTheFile) {
  const Bytes block = Pattern(64);
  Open(0, block);
  const std::string path = Path("hmi-up.bin");
  EXPECT_EQ(manager_.HMI_File_Upload(2, 1, path.c_str(), "DB9"), 0u);
  EXPECT_EQ(ReadFile(path), block);
  // Built without Path because no file can appear there, so there is nothing to remove.
  const std::string nowhere = dir_ + "/no/dir/file.bin";
  EXPECT_EQ(manager_.HMI_File_Upload(2, 1, nowhere.c_str(), "DB9"),
            (2u << 16) | static_cast<uint32_t>(ENOENT));
  // The argument check comes before the line check.
  manager_.EndConnection();
  EXPECT_EQ(manager_.HMI_File_Upload(2, 1, nullptr, "DB9"), 0x1EF02u);
  EXPECT_EQ(manager_.HMI_File_Upload(2, 1, path.c_str(), "DB9"), 0x10503u);
}

TEST_F(ManagerTransfer, HmiPingReturnsTheBareResultClass) {
  // No line is open yet, so the ping is refused with the same code as the transfers.
  EXPECT_EQ(manager_.HMI_Ping(2, 1), 0x10503u);
  Open();
  // The executor also reports 0x11A, but with class 0 the result is plain 0.
  EXPECT_EQ(manager_.HMI_Ping(3, 1), 0u);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].type, kJobFdlStatus);
  EXPECT_EQ(Seen()[0].station, 3);
}

}  // namespace
