// Files: create replacing, open existing, exclusive use, size, read and write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "File.h"

namespace kiv::platform {
namespace {

// The path is built from the process id and the test name, so tests running side by side in
// separate processes do not share a file. No file exists when a test body starts; a test that
// needs one creates it.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "kiv_file_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::remove(path_.c_str());
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // The temporary stream is destroyed at the end of the statement, so the content is written out
  // before a File opens the path.
  void WriteRaw(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }
  std::string ReadRaw() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string path_;
};

TEST_F(FileTest, CreateReplacesAndWhatIsWrittenReadsBack) {
  WriteRaw("old content that is longer");
  SystemError error = 0;
  std::unique_ptr<File> file(File::CreateReplacing(path_.c_str(), &error));
  ASSERT_NE(file, nullptr) << SystemErrorText(error);
  // Starts at 99 so that a Size call which succeeds without storing anything is noticed.
  uint64_t size = 99;
  ASSERT_EQ(file->Size(&size), 0u);
  EXPECT_EQ(size, 0u);
  uint32_t written = 0;
  // The length is given explicitly because the data contains a zero byte: as a C string it would
  // end after two of the five bytes.
  ASSERT_EQ(file->Write("\x01\x02\x00\x03\xFF", 5, &written), 0u);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(file->Flush(), 0u);
  EXPECT_EQ(file->Close(), 0u);
  EXPECT_EQ(file->Write("x", 1, &written), static_cast<SystemError>(EBADF));

  // The argument is evaluated before reset deletes the old object. The open therefore depends on
  // the Close above; with the file still in use it would be refused with EBUSY.
  file.reset(File::OpenExisting(path_.c_str(), &error));
  ASSERT_NE(file, nullptr) << SystemErrorText(error);
  ASSERT_EQ(file->Size(&size), 0u);
  EXPECT_EQ(size, 5u);
  char buffer[16] = {};
  uint32_t got = 0;
  ASSERT_EQ(file->Read(buffer, sizeof buffer, &got), 0u);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(buffer, got), std::string("\x01\x02\x00\x03\xFF", 5));
  // Reading at the end succeeds with a count of 0, so callers must look at the count, not the
  // error code, to detect the end.
  ASSERT_EQ(file->Read(buffer, sizeof buffer, &got), 0u);
  EXPECT_EQ(got, 0u);  // end of file
}

// The size is told whole beyond 32 bits, where its low half alone would look
// like a small file. The file is sparse: nothing of that size is written.
TEST_F(FileTest, SizeBeyond32BitsIsToldWhole) {
  WriteRaw("");
  // 4294967295 is the largest length that fits 32 bits. The next one has a low half of 0 and the
  // last a low half of 10.
  for (const uint64_t length :
       {(uint64_t{1} << 32) - 1, uint64_t{1} << 32, (uint64_t{1} << 32) + 10}) {
    SCOPED_TRACE(length);
    ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(length)), 0) << errno;
    SystemError error = 0;
    // The File is destroyed at the end of each pass, which lets the next pass open the same path
    // again.
    std::unique_ptr<File> file(File::OpenExisting(path_.c_str(), &error));
    ASSERT_NE(file, nullptr) << SystemErrorText(error);
    uint64_t size = 0;
    ASSERT_EQ(file->Size(&size), 0u);
    EXPECT_EQ(size, length);
  }
  EXPECT_EQ(File::TooLargeError(), static_cast<SystemError>(EFBIG));
}

TEST_F(FileTest, MissingFileAndBadPathsFailWithSystemCodes) {
  SystemError error = 0;
  EXPECT_EQ(File::OpenExisting(path_.c_str(), &error), nullptr);
  EXPECT_EQ(error, FileNotFoundError());
  // The parent directories do not exist, so creation must fail; the test leaves open which code is
  // reported.
  EXPECT_EQ(File::CreateReplacing((path_ + "/no/such/dir").c_str(), &error), nullptr);
  EXPECT_NE(error, 0u);
  EXPECT_EQ(File::OpenExisting(nullptr, &error), nullptr);
  EXPECT_EQ(error, static_cast<SystemError>(EINVAL));
  EXPECT_EQ(File::OpenExisting(::testing::TempDir().c_str(), &error), nullptr);
  EXPECT_EQ(error, static_cast<SystemError>(EISDIR));
}

TEST_F(FileTest, OpenFileIsNotSharedAndKeepsItsContent) {
  WriteRaw("keep");
  SystemError error = 0;
  std::unique_ptr<File> first(File::OpenExisting(path_.c_str(), &error));
  ASSERT_NE(first, nullptr) << SystemErrorText(error);
  EXPECT_EQ(File::OpenExisting(path_.c_str(), &error), nullptr);
  EXPECT_EQ(error, static_cast<SystemError>(EBUSY));
  // A refused create must not have emptied the file already, which the content check below
  // confirms. The plain stream in ReadRaw can still read the file while the first File holds it.
  EXPECT_EQ(File::CreateReplacing(path_.c_str(), &error), nullptr);
  EXPECT_EQ(error, static_cast<SystemError>(EBUSY));
  EXPECT_EQ(ReadRaw(), "keep");

  // Destroying the File ends its exclusive use without an explicit Close.
  first.reset();
  std::unique_ptr<File> again(File::CreateReplacing(path_.c_str(), &error));
  EXPECT_NE(again, nullptr) << SystemErrorText(error);
}

}  // namespace
}  // namespace kiv::platform
