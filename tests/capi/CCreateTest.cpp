// Creating handles: kiv_create makes independent managers, whose calls on two
// lines run at the same time; kiv_create_ex(KIV_CREATE_SHARED) keeps the one
// wait of all shared managers of the process.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "SimLine.h"
#include "kiv_c.h"

namespace {

using kivtest::Bytes;

kiv_manager_t* Open(kivtest::SimLine& line, bool shared) {
  kiv_manager_t* m = nullptr;
  EXPECT_EQ(shared ? kiv_create_ex(&m, KIV_CREATE_SHARED) : kiv_create(&m), 0);
  if (m == nullptr) return nullptr;
  kiv_config_t config{};
  kiv_default_config(&config);
  config.port_number = line.portNumber();
  const TimingData& fast = *line.config()->timing;
  config.timing.idle_sleep = fast.idleSleep;
  config.timing.ack_timeout = fast.ackTimeout;
  config.timing.response_timeout = fast.responseTimeout;
  config.timing.poll_interval = fast.pollInterval;
  EXPECT_EQ(kiv_open(m, &config), 0);
  return m;
}

// While one handle's upload runs (paced, about half a second), the other
// handle's link-status call runs beside it when both are independent and is
// refused at once when both are shared.
TEST(CCreate, IndependentHandlesRunSideBySideSharedOnesExcludeEachOther) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "kiv_create_ex(KIV_CREATE_SHARED)" : "kiv_create");
    kivtest::LineOptions slow;
    slow.openPort = false;
    slow.portNumber = 50;
    slow.station.paceBaud = 38400;
    kivtest::LineOptions quick;
    quick.openPort = false;
    quick.portNumber = 51;
    kivtest::SimLine slowLine(slow);
    kivtest::SimLine quickLine(quick);
    ASSERT_TRUE(slowLine.Ready() && quickLine.Ready());
    const Bytes block(1500, 0x3C);
    slowLine.station().SetBlock(Bytes{'S', 'L', 'O', 'W'}, block);
    kiv_manager_t* uploader = Open(slowLine, shared);
    kiv_manager_t* pinger = Open(quickLine, shared);
    ASSERT_NE(uploader, nullptr);
    ASSERT_NE(pinger, nullptr);

    std::future<int32_t> upload = std::async(std::launch::async, [&] {
      uint8_t* data = nullptr;
      uint32_t length = 0;
      const int32_t result = kiv_upload(uploader, 2, 0, "SLOW", &data, &length);
      if (result == 0 && Bytes(data, data + length) != block) ADD_FAILURE() << "upload data";
      kiv_free(data);
      return result;
    });
    ASSERT_TRUE(slowLine.station().WaitForRequests(2, 5000));  // in the segments
    uint8_t status = 0;
    const int32_t ping = kiv_fdl_status(pinger, 2, 0, &status);
    const bool stillUploading =
        upload.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
    EXPECT_EQ(upload.get(), 0);
    EXPECT_TRUE(stillUploading) << "the upload ended before the other call was made";
    EXPECT_EQ(ping, shared ? 1 : 0);
    kiv_destroy(pinger);
    kiv_destroy(uploader);
  }
}

TEST(CCreate, UnknownFlagsCreateNothing) {
  kiv_manager_t* m = reinterpret_cast<kiv_manager_t*>(&m);
  EXPECT_EQ(kiv_create_ex(&m, 0x2u), 1);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(kiv_create_ex(nullptr, 0), 1);
}

}  // namespace
