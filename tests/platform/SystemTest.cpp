// System error texts, the notice channel and host messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "HostMessage.h"
#include "Notice.h"
#include "SystemError.h"

namespace kiv::platform {
namespace {

TEST(SystemErrorTest, TextsComeFromTheSystemWithoutLineBreaks) {
  EXPECT_EQ(SystemErrorText(ENOENT), std::strerror(ENOENT));
  // A code the system does not know must still give a printable text.
  const std::string unknown = SystemErrorText(987654);
  EXPECT_FALSE(unknown.empty());
  EXPECT_EQ(unknown.find('\n'), std::string::npos);
  EXPECT_FALSE(IsIoPending(0));
  EXPECT_FALSE(IsIoPending(997));
  // The value comes from errno, so it has to be fetched before another call can change it.
  errno = EBUSY;
  EXPECT_EQ(LastSystemError(), static_cast<SystemError>(EBUSY));
}

struct Seen {
  std::vector<std::string> notices;
};

// The context is the pointer given at registration and must point to a Seen. Both texts are copied
// into one string; a null pointer here would be undefined behaviour.
void Record(void* context, const char* caption, const char* text) {
  static_cast<Seen*>(context)->notices.push_back(std::string(caption) + "|" + text);
}

TEST(NoticeTest, DefaultGoesToStandardErrorAndAHandlerReplacesIt) {
  ::testing::internal::CaptureStderr();
  ShowNotice("Error COM-Port: Create()", "No such file or directory");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error COM-Port: Create(): No such file or directory\n");

  Seen seen;
  KivSetNoticeHandler(&Record, &seen);
  ShowNotice("caption", "text");
  // Null arguments reach the handler as empty strings, which Record turns into "|".
  ShowNotice(nullptr, nullptr);
  EXPECT_EQ(seen.notices, (std::vector<std::string>{"caption|text", "|"}));

  // Besides restoring the default output, this drops the pointer to the local seen, which would
  // dangle once the test ends.
  KivSetNoticeHandler(nullptr, nullptr);
  ::testing::internal::CaptureStderr();
  ShowNotice("a", "b");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "a: b\n");
  EXPECT_EQ(seen.notices.size(), 2u);
}

TEST(HostMessageTest, EveryCallDeliversOneEmptyMessageWithTheTime) {
  KivHostMessage first;
  // Preset to a nonzero value so that the 0 expected below proves the call overwrote it.
  first.message = 77;
  ASSERT_TRUE(PeekHostMessage(&first));
  EXPECT_EQ(first.message, 0u);
  EXPECT_EQ(first.window, nullptr);
  KivHostMessage second;
  ASSERT_TRUE(PeekHostMessage(&second));
  EXPECT_GE(second.time - first.time, 0u);
  EXPECT_LT(second.time - first.time, 10000u);
  EXPECT_FALSE(PeekHostMessage(nullptr));
}

}  // namespace
}  // namespace kiv::platform
