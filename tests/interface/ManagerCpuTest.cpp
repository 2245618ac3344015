// An idle worker and a call blocked on a quiet station use no CPU to speak of:
// every wait blocks in the kernel (poll, a condition) instead of spinning.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "ServiceFixture.h"
#include "Station.h"
#include "Thread.h"

namespace {

using kivtest::V;

// CPU time of the whole process (the worker, the host and the station thread).
// The bounds leave room for the sanitizers' own threads; a spinning wait would
// cost the whole time measured.
double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double NowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

class ManagerCpu : public kivtest::ManagerLine {};

// The idle worker sleeps until a job comes, whatever idleSleep says: with 0
// or 1 a worker that looks every idleSleep would cost a whole core or a few
// per cent of one.
TEST_F(ManagerCpu, AnIdleWorkerUsesNoCpuAtAnyIdleSleep) {
  ConfigData* config = nullptr;
  manager().GetPointerToConfigData(&config);
  for (int32_t idleSleep : {0, 1, 100}) {
    SCOPED_TRACE("idleSleep " + std::to_string(idleSleep));
    config->timing->idleSleep = idleSleep;
    // A job wakes the worker, which then idles with the new value.
    JobData ping(kJobFdlStatus);
    ASSERT_EQ(manager().FdlStatus(kivtest::Job(ping)), 0) << V(ping.status);
    kiv::platform::SleepMs(20);
    const double cpuBefore = ProcessCpuMs();
    kiv::platform::SleepMs(500);  // the line open, no job: what is measured is the idle time
    const double cpu = ProcessCpuMs() - cpuBefore;
    EXPECT_LT(cpu, 5.0) << "an idle half second cost " << cpu << " ms of CPU";
  }
}

TEST_F(ManagerCpu, ACallWaitingForAQuietStationUsesNoCpu) {
  ConfigData* config = nullptr;
  manager().GetPointerToConfigData(&config);
  config->timing->responseTimeout = 400;
  config->timing->maxPollTimeouts = 2;
  // Two polls go unanswered (400 ms each), the third gets the answer.
  station().AddFault(kivsim::Fault::Silent(2));
  std::vector<KivVarAdrBlock> address(1);
  address[0].itemSpec = 0x10;
  address[0].addressLength = 8;
  for (auto& byte : address[0].address) byte = 0;
  JobData job(kJobReadVar);
  job.data.readVar.varAddresses = address.data();
  job.data.readVar.varCount = 1;

  const double wallBefore = NowMs();
  const double cpuBefore = ProcessCpuMs();
  ASSERT_EQ(manager().ReadVar(kivtest::Job(job)), 0) << V(job.status);
  const double cpu = ProcessCpuMs() - cpuBefore;
  const double wall = NowMs() - wallBefore;
  EXPECT_GE(wall, 790.0);
  EXPECT_LT(cpu, 0.1 * wall + 30.0) << cpu << " ms of CPU in " << wall << " ms";
  EXPECT_NO_VIOLATIONS(line());
}

}  // namespace
