// The timing values of a modem line: where the modem flag selects them, they
// are the ones used (poll and answer timeout, pause between polls, link-status
// timeout), in plain mode and in CRC mode. The services run on the test's own
// port against the simulated station.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <vector>

#include "FdlStatusService.h"
#include "JobData.h"
#include "KivErrors.h"
#include "ModemFixture.h"
#include "ReadVarService.h"

namespace {

using kivsim::Fault;
using kivsim::FaultKind;
using kivtest::Bytes;
using modemtest::Job;
using std::chrono::milliseconds;

struct Outcome {
  int result = -1;
  uint32_t error = 0;
  milliseconds took{0};
};

template <typename Service>
Outcome RunService(kivtest::SimLine& line, JobData& job) {
  Service service(line.port(), Job(job));
  service.SetConfigData(line.config());
  const auto start = std::chrono::steady_clock::now();
  Outcome run;
  run.result = service.Execute();
  run.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  run.error = service.GetLastKivError();
  return run;
}

// Reads one variable; the station holds it.
struct OneVar {
  explicit OneVar(kivsim::Station& station) : job(kJobReadVar) {
    address.itemSpec = 0x12;
    address.addressLength = 8;
    const uint8_t bytes[8] = {0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x84, 0x00};
    for (int i = 0; i < 8; ++i) address.address[i] = bytes[i];
    station.SetVar(modemtest::ItemKey(address), {0x12, 0x34});
    job.data.readVar.varAddresses = &address;
    job.data.readVar.varCount = 1;
  }
  KivVarAdrBlock address;
  JobData job;
};

// Timing values on one side of the flag; the other side gets values that the
// measured time would plainly show.
struct Choice {
  bool modem;
  int32_t used;   // the value of the variant the flag selects
  int32_t other;  // the value of the other variant
};

const std::vector<Choice> kChoices = {{true, 100, 1500}, {false, 100, 1500}};

// A modem line in plain mode behaves like a direct line but for the modem
// variants of the timing values.
kivtest::LineOptions PlainModemLine() {
  return {};
}
// Selects the line of the choice and sets the timing value under test: the
// modem variant or the direct one as used, the other one as other.
void SelectLine(ConfigData& config, const Choice& c, TimingValue TimingData::*modemValue,
                TimingValue TimingData::*directValue) {
  config.comConfig->modem = c.modem;
  config.comConfig->modemConfig->linkMode = 1;
  config.timing->*(c.modem ? modemValue : directValue) = c.used;
  config.timing->*(c.modem ? directValue : modemValue) = c.other;
}

TEST(ModemTiming, ASilentStationFailsAfterThePollTimeoutOfTheLine) {
  for (const Choice& c : kChoices) {
    SCOPED_TRACE(c.modem ? "modem line" : "direct line");
    kivtest::SimLine line(PlainModemLine());
    ASSERT_TRUE(line.Ready()) << line.Error();
    SelectLine(*line.config(), c, &TimingData::modemResponseTimeout, &TimingData::responseTimeout);
    line.station().AddFault(Fault::Of(FaultKind::kNeverAnswer));
    OneVar var(line.station());
    const Outcome run = RunService<CReadVarService>(line, var.job);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.error, kiv::kErrMaxPollTimeouts);
    // Three silent polls (maxPollTimeouts 2), each awaited for the timeout.
    EXPECT_EQ(line.CountMasterFrames(0x10), 3u);
    EXPECT_GE(run.took, milliseconds(3 * c.used));
    EXPECT_LT(run.took, milliseconds(3 * c.used + 900));
    EXPECT_NO_VIOLATIONS(line);
  }
}

TEST(ModemTiming, ThePauseBetweenPollsIsTheLinesPollInterval) {
  for (const Choice& c : {Choice{true, 40, 1}, Choice{false, 40, 1}}) {
    SCOPED_TRACE(c.modem ? "modem line" : "direct line");
    kivtest::SimLine line(PlainModemLine());
    ASSERT_TRUE(line.Ready()) << line.Error();
    SelectLine(*line.config(), c, &TimingData::modemPollInterval, &TimingData::pollInterval);
    line.station().AddFault(Fault::Busy(6));
    OneVar var(line.station());
    const Outcome run = RunService<CReadVarService>(line, var.job);
    EXPECT_EQ(run.result, 0) << run.error;
    // Seven polls, six pauses between them.
    EXPECT_EQ(line.CountMasterFrames(0x10), 7u);
    EXPECT_GE(run.took, milliseconds(6 * c.used));
    EXPECT_LT(run.took, milliseconds(6 * c.used + 600));
    EXPECT_NO_VIOLATIONS(line);
  }
}

TEST(ModemTiming, ALinkStatusExchangeWaitsTheStatusTimeoutOfTheLine) {
  for (const Choice& c : kChoices) {
    SCOPED_TRACE(c.modem ? "modem line" : "direct line");
    kivtest::SimLine line(PlainModemLine());
    ASSERT_TRUE(line.Ready()) << line.Error();
    SelectLine(*line.config(), c, &TimingData::modemStatusTimeout, &TimingData::statusTimeout);
    Fault silent = Fault::Of(FaultKind::kStatusSilent);
    silent.requests = 0;  // every status request
    line.station().AddFault(silent);
    JobData job(kJobFdlStatus);
    const Outcome run = RunService<CFdlStatusService>(line, job);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.error, kiv::kErrMaxPollTimeouts);
    // Plain mode: the request is written for each of the two attempts.
    EXPECT_EQ(line.station().StatusRequestCount(), 2u);
    EXPECT_GE(run.took, milliseconds(2 * c.used));
    EXPECT_LT(run.took, milliseconds(2 * c.used + 900));
    EXPECT_NO_VIOLATIONS(line);
  }
}

// In CRC mode the answer is awaited by reads of modemResponseTimeout each
// (no poll is written), as many as the silent polls tolerated allow. The
// answer comes 300 ms after the request; each read waits 200 ms. (One process
// per case: the last-FC byte of a CRC-mode request stays behind.)
struct CrcCase {
  int32_t maxPollTimeouts;
  int result;
  uint32_t error;
};

void PrintTo(const CrcCase& c, std::ostream* os) {
  *os << "maxPollTimeouts " << c.maxPollTimeouts;
}

class ModemTimingCrc : public ::testing::TestWithParam<CrcCase> {};

TEST_P(ModemTimingCrc, EachReadForTheAnswerTakesTheModemResponseTimeout) {
  const CrcCase c = GetParam();
  kivtest::LineOptions options;
  options.crcMode = true;
  options.station.crcAnswerDelayMs = 300;
  kivtest::SimLine line(options);
  ASSERT_TRUE(line.Ready()) << line.Error();
  TimingData& t = *line.config()->timing;
  t.modemResponseTimeout = 200;
  t.responseTimeout = 5000;
  t.maxPollTimeouts = c.maxPollTimeouts;
  OneVar var(line.station());
  const Outcome run = RunService<CReadVarService>(line, var.job);
  EXPECT_EQ(run.result, c.result);
  EXPECT_EQ(run.error, c.error);
  EXPECT_GE(run.took, milliseconds(c.result == 0 ? 300 : 200));
  EXPECT_LT(run.took, milliseconds(1000));
  EXPECT_EQ(line.CountMasterFrames(0x10), 0u);
  EXPECT_NO_VIOLATIONS(line);
}

INSTANTIATE_TEST_SUITE_P(SilentReads, ModemTimingCrc,
                         ::testing::Values(CrcCase{0, 1, kiv::kErrMaxPollTimeouts},
                                           CrcCase{1, 0, 0}),
                         [](const ::testing::TestParamInfo<CrcCase>& p) {
                           return "tolerated" + std::to_string(p.param.maxPollTimeouts);
                         });

}  // namespace
