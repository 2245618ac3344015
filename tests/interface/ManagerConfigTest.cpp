// Configuration and status operations of the manager, without a line.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "ManagerFixture.h"

namespace {

// Checks the manager's configuration and status calls on the calling thread, with no connection
// opened. Each test builds a fresh manager, so the defaults are the starting point of every
// expectation. Many take the pointer from GetPointerToConfigData first and then read or change the
// manager's live records through it, while GetConfigData and SetConfigData pass values between
// those records and a caller's own ConfigData. Results without a public getter are read through
// KivManagerPrivate.
TEST(ManagerConfig, StartsWithTheDefaultConfiguration) {
  CKivManager manager;
  EXPECT_EQ(manager.GetLastKivError(), 0u);
  EXPECT_EQ(manager.GetFileProgress(), 0);
  EXPECT_EQ(KivManagerPrivate::DownloadType(manager), 1);
  EXPECT_FALSE(KivManagerPrivate::Connected(manager));

  // The copy is first moved away from the defaults, so the comparisons below pass only if
  // GetConfigData really overwrites it.
  ConfigData copy;
  copy.timing->idleSleep = 1;
  copy.comConfig->portNumber = 7;
  ASSERT_EQ(manager.GetConfigData(&copy), 0);
  const ConfigData defaults;
  EXPECT_EQ(std::memcmp(copy.timing, defaults.timing, sizeof(TimingData)), 0);
  EXPECT_EQ(copy.comConfig->portNumber, 0);
  EXPECT_EQ(copy.comConfig->baudRateIndex, 4);
  EXPECT_EQ(copy.comConfig->parityIndex, 2);

  ConfigData* own = nullptr;
  ASSERT_EQ(manager.GetPointerToConfigData(&own), 0);
  ASSERT_NE(own, nullptr);
  // The pointer leads to the manager's own record, not to the caller's copy, so a write through it
  // changes the manager.
  EXPECT_NE(own, &copy);
}

struct TimeoutCase {
  bool modem;
  int total;
  int32_t wantTimeout;  // the selected one
  int32_t wantCount;
};

// T is the response timeout of the selected line kind, 5000 by default or 15000 with a modem, and
// q is total / T - 1 in whole numbers. For 30000, 30000 / 5000 - 1 = 5 becomes the count; for
// 12000, q is 1 and the count keeps its default of 2.
TEST(ManagerConfig, SetTimeoutSplitsTheTotalIntoTimeoutAndCount) {
  const TimeoutCase cases[] = {
      {false, 3000, 3000, 2},     // below T: T becomes the total
      {false, 30000, 5000, 5},    // six times T: q = 5
      {false, 12000, 5000, 2},    // between two and three times T: q = 1, unchanged
      {false, 10000, 5000, 2},    // q = 1
      {false, -1, 5000, 2},       // unchanged
      {false, 0, 0, 2},           // T becomes 0
      {true, 3000, 3000, 2},      // modem line: the modem timeout is selected
      {true, 150000, 15000, 9},   // modem: q = 9
      {false, -2, 5000, 858992},  // as unsigned: 4294967294 / 5000 - 1
  };
  for (const TimeoutCase& c : cases) {
    SCOPED_TRACE(c.total);
    CKivManager manager;
    ConfigData* config = nullptr;
    manager.GetPointerToConfigData(&config);
    config->comConfig->modem = c.modem;
    EXPECT_EQ(manager.SetTimeout(c.total), 0);
    const TimingData& t = *config->timing;
    EXPECT_EQ(c.modem ? t.modemResponseTimeout : t.responseTimeout, c.wantTimeout);
    // The timeout of the line kind that is not selected must keep its default.
    EXPECT_EQ(c.modem ? t.responseTimeout : t.modemResponseTimeout, c.modem ? 5000 : 15000);
    EXPECT_EQ(t.maxPollTimeouts, c.wantCount);
  }
}

TEST(ManagerConfig, SetTimeoutWithAZeroTimeoutKeepsTheCount) {
  CKivManager manager;
  ConfigData* config = nullptr;
  manager.GetPointerToConfigData(&config);
  // Zero is below T, so T itself becomes 0 and the next call meets a zero divisor.
  ASSERT_EQ(manager.SetTimeout(0), 0);
  EXPECT_EQ(manager.SetTimeout(20000), 0);  // would divide by 0
  EXPECT_EQ(config->timing->responseTimeout, 0);
  EXPECT_EQ(config->timing->maxPollTimeouts, 2);

  // A quotient beyond the count's range is clamped, never negative.
  config->timing->responseTimeout = 1;
  // Taken as unsigned, -2 is 4294967294; divided by 1, less 1, that is 4294967293, which does not
  // fit in an int32_t.
  EXPECT_EQ(manager.SetTimeout(-2), 0);
  EXPECT_EQ(config->timing->maxPollTimeouts, INT32_MAX);
}

TEST(ManagerConfig, SetDownloadTypeTakesOnlyZeroAndOne) {
  CKivManager manager;
  EXPECT_EQ(manager.SetDownloadType(2), 1);
  EXPECT_EQ(manager.GetLastKivError(), kiv::kErrDownloadType);
  // A refused value leaves the earlier setting in place.
  EXPECT_EQ(KivManagerPrivate::DownloadType(manager), 1);
  EXPECT_EQ(manager.SetDownloadType(0), 0);
  EXPECT_EQ(KivManagerPrivate::DownloadType(manager), 0);
}

TEST(ManagerConfig, SetConfigDataCopiesValuesIntoItsOwnRecords) {
  CKivManager manager;
  ConfigData* own = nullptr;
  manager.GetPointerToConfigData(&own);
  // The addresses are kept to show that SetConfigData fills the existing records; pointers handed
  // out earlier stay valid.
  TimingData* ownTiming = own->timing;
  ModemConfigData* ownModem = own->comConfig->modemConfig;

  ConfigData source;
  source.timing->ackTimeout = 123;
  source.comConfig->baudRateIndex = 1;
  source.comConfig->stopBitsIndex = 1;
  std::strcpy(source.comConfig->modemConfig->okResponse, "FINE");
  source.fileProgress = 50;
  ASSERT_EQ(manager.SetConfigData(&source), 0);
  EXPECT_EQ(own->timing, ownTiming);
  ModemConfigData* const modemAfter = own->comConfig->modemConfig;  // packed: no reference
  EXPECT_EQ(modemAfter, ownModem);
  EXPECT_EQ(own->timing->ackTimeout, 123);
  EXPECT_EQ(own->comConfig->baudRateIndex, 1);
  EXPECT_EQ(own->comConfig->stopBitsIndex, 1);
  EXPECT_STREQ(ownModem->okResponse, "OK");  // modem texts only on a modem line
  // The progress value is not part of what is copied: the source holds 50, the manager stays at 0.
  EXPECT_EQ(own->fileProgress.load(), 0);

  // On a modem line the texts come along, each cut to 99 characters.
  source.comConfig->modem = true;
  // Fills the whole array and leaves no terminator, so the copy has to stop at the array's size
  // and end the text itself.
  std::memset(source.comConfig->modemConfig->dialCommand, 'D', ModemConfigData::kTextSize);
  ASSERT_EQ(manager.SetConfigData(&source), 0);
  EXPECT_STREQ(ownModem->okResponse, "FINE");
  EXPECT_EQ(std::strlen(ownModem->dialCommand), 99u);

  // And back out, bounded as well.
  std::memset(ownModem->initCommand, 'I', ModemConfigData::kTextSize);
  ConfigData target;
  ASSERT_EQ(manager.GetConfigData(&target), 0);
  EXPECT_TRUE(target.comConfig->modem);
  EXPECT_EQ(std::strlen(target.comConfig->modemConfig->initCommand), 99u);
  EXPECT_EQ(target.timing->ackTimeout, 123);
}

TEST(ManagerConfig, NullArgumentsAreRefused) {
  CKivManager manager;
  EXPECT_EQ(manager.SetConfigData(nullptr), 1);
  EXPECT_EQ(manager.GetLastKivError(), kiv::kErrInvalidArgument);
  EXPECT_EQ(manager.GetConfigData(nullptr), 1);
  EXPECT_EQ(manager.GetPointerToConfigData(nullptr), 1);
  ConfigData partial;
  // The pointer is kept so that the record is complete again before it is destroyed.
  TimingData* timing = partial.timing;
  partial.timing = nullptr;
  EXPECT_EQ(manager.SetConfigData(&partial), 1);
  EXPECT_EQ(manager.GetConfigData(&partial), 1);
  partial.timing = timing;
}

TEST(ManagerConfig, TerminateJobSetsTheFlag) {
  CKivManager manager;
  ConfigData* config = nullptr;
  manager.GetPointerToConfigData(&config);
  // The call succeeds with no job running; it just raises the flag that a running job polls.
  EXPECT_EQ(manager.TerminateJob(), 0);
  EXPECT_EQ(config->terminateFlag.load(), 1);
}

TEST(ManagerConfig, PackErrorsPutsTheResultClassInTheHighHalf) {
  CKivManager manager;
  JobData job(kJobUpload);
  job.errorClass = 0x81;
  job.errorCode = 0x04;
  job.status = 0x106;
  // Result 4 goes to the high half, class 0x81 and code 0x04 form the low half: 0x0004, 0x81,
  // 0x04.
  EXPECT_EQ(KivManagerPrivate::PackErrors(manager, 4, &job), 0x00048104u);
  // With result 1 the low half comes from the status instead, here 0x106, although class and code
  // are still set.
  EXPECT_EQ(KivManagerPrivate::PackErrors(manager, 1, &job), 0x00010106u);
  job.status = 0x11A;
  EXPECT_EQ(KivManagerPrivate::PackErrors(manager, 1, &job), 0x0001011Au);
  job.status = 0;
  // Success packs to 0 even with the old class and code left in the job.
  EXPECT_EQ(KivManagerPrivate::PackErrors(manager, 0, &job), 0u);
  // Without a job the low half is 0 and the result class alone remains.
  EXPECT_EQ(KivManagerPrivate::PackErrors(manager, 2, nullptr), 0x00020000u);
}

}  // namespace
