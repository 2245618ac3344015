// The manager under concurrent use, end to end against the simulated station:
// the line closed or reconfigured from the message sink while a job runs, line
// operations from inside a running job, two managers of one process, and a
// manager destroyed while another thread waits in one of its calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Deadline.h"
#include "Event.h"
#include "FrameTrace.h"
#include "ManagerFixture.h"
#include "SimLine.h"
#include "Station.h"
#include "Thread.h"

namespace {

using kivtest::Bytes;

constexpr uint32_t kWaitMs = 10000;

// Waits until pred holds, at most timeoutMs; for states without an event.
bool WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs = kWaitMs) {
  const kiv::platform::Deadline deadline(timeoutMs);
  while (!pred()) {
    if (deadline.Expired()) return false;
    kiv::platform::SleepMs(1);
  }
  return true;
}

class FunctionSink : public CKivMessageSink {
 public:
  explicit FunctionSink(std::function<void()> onMessage) : onMessage_(std::move(onMessage)) {}
  void HandleMessage(const KivHostMessage&) override { onMessage_(); }

 private:
  std::function<void()> onMessage_;
};

// A manager that opens the line of a simulated station on its own port number.
struct StationManager {
  explicit StationManager(int portNumber, kivsim::Station::Options station = {}) {
    kivtest::LineOptions options;
    options.openPort = false;
    options.portNumber = portNumber;
    options.station = std::move(station);
    line = std::make_unique<kivtest::SimLine>(options);
    manager = std::make_unique<CKivManager>();
    manager->GetPointerToConfigData(&config);
    kivtest::UseFastTiming(*config);
    // Room for a station held up by a test hook.
    config->timing->ackTimeout = 2000;
    config->timing->responseTimeout = 2000;
    config->comConfig->portNumber = portNumber;
    config->comConfig->parityIndex = 0;  // a pseudo-terminal has none
  }
  ~StationManager() {
    if (manager) {
      manager->SetMessageSink(nullptr);
      manager->EndConnection();
    }
  }
  StationManager(const StationManager&) = delete;
  StationManager& operator=(const StationManager&) = delete;

  kivsim::Station& station() { return line->station(); }
  CJobRunner* runner() { return KivManagerPrivate::Runner(*manager); }

  std::unique_ptr<kivtest::SimLine> line;
  std::unique_ptr<CKivManager> manager;
  ConfigData* config = nullptr;
};

JobData Addressed(uint8_t type) {
  JobData job(type);
  job.masterAddress = 0;
  job.stationAddress = 2;
  return job;
}

// The records of one job and the storage they point to.
struct JobRecords {
  explicit JobRecords(uint8_t type) : job(Addressed(type)) {}
  JobData job;
  KivVarAdrBlock address{};
  KivVarValueBlock value{};
  Bytes valueBytes{0x12, 0x34};
  Bytes name{'B', 'L', 'K', '1'};
  Bytes block = Bytes(600, 0x5A);
  uint8_t noText[1] = {0};
};

JobRecords* WriteOneVariable(JobRecords* r) {
  r->address.itemSpec = 0x12;
  r->address.addressLength = 10;
  const uint8_t bytes[10] = {0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x84, 0x00, 0x01, 0x00};
  for (int i = 0; i < 10; ++i) r->address.address[i] = bytes[i];
  r->value.transportSize = 4;
  r->value.length = 16;
  r->value.byteCount = 2;
  r->value.data = r->valueBytes.data();
  r->job.data.writeVar.varAddresses = &r->address;
  r->job.data.writeVar.varValues = &r->value;
  r->job.data.writeVar.varCount = 1;
  return r;
}

JobRecords* DownloadBlock(JobRecords* r) {
  JobData::Transfer& t = r->job.data.transfer;
  t.blockName = r->name.data();
  t.blockNameLength = static_cast<uint8_t>(r->name.size());
  t.blockData = r->block.data();
  t.blockDataLength = static_cast<uint32_t>(r->block.size());
  t.lengthText = r->noText;
  t.lengthTextLength = 0;
  return r;
}

// --- The line closed or reconfigured from the message sink -----------------

struct SinkCase {
  const char* name;
  uint8_t type;
  bool reconfigure;  // SetComConfig; else EndConnection
};

class SinkClosesTheLine : public ::testing::TestWithParam<SinkCase> {};

// The sink acts while the station holds the job's first request: the job has
// started. It reaches the station once and its call returns what happened
// there; only a line that SetComConfig reopened stays open.
TEST_P(SinkClosesTheLine, AStartedJobReachesTheStationOnceAndReturnsItsResult) {
  const SinkCase& c = GetParam();
  StationManager m(6);
  ASSERT_TRUE(m.line->Ready()) << m.line->Error();
  CJobRunner* runner = m.runner();
  std::atomic<bool> held{false};
  m.station().SetAppHook([&](const kivsim::Request&) -> std::optional<kivsim::Answer> {
    if (!held.exchange(true)) WaitFor([&] { return runner->ExitRequested(); });
    return std::nullopt;
  });
  ASSERT_EQ(m.manager->EstablishConnection(), 0);

  std::atomic<bool> acted{false};
  FunctionSink sink([&] {
    if (!held || acted.exchange(true)) return;
    if (c.reconfigure) {
      const ComConfigData* com = m.config->comConfig;
      EXPECT_EQ(m.manager->SetComConfig(m.line->portNumber(), com->baudRateIndex,
                                        com->stopBitsIndex, com->byteSizeIndex, 0, false),
                0);
    } else {
      EXPECT_EQ(m.manager->EndConnection(), 0);
    }
  });
  m.manager->SetMessageSink(&sink);

  JobRecords records(c.type);
  int result = -1;
  if (c.type == kJobWriteVar) {
    result = m.manager->WriteVar(&WriteOneVariable(&records)->job);
  } else {
    result = m.manager->MS_Download(&DownloadBlock(&records)->job);
  }
  EXPECT_TRUE(acted.load());
  EXPECT_EQ(result, 0) << records.job.status;
  EXPECT_EQ(KivManagerPrivate::Connected(*m.manager), c.reconfigure);
  if (c.type == kJobWriteVar) {
    EXPECT_EQ(m.station().RequestCount(), 1u);
  } else {
    EXPECT_EQ(m.station().Transfers().msDownloads, 1u);
    EXPECT_EQ(m.station().GetBlock(records.name), records.block);
  }
  EXPECT_EQ(KivManagerPrivate::Todo(*m.manager)->CountJobs(), 0);
  EXPECT_EQ(KivManagerPrivate::Done(*m.manager)->CountJobs(), 0);
  EXPECT_NO_VIOLATIONS(*m.line);
}

INSTANTIATE_TEST_SUITE_P(WriteAndDownload, SinkClosesTheLine,
                         ::testing::Values(SinkCase{"WriteEndConnection", kJobWriteVar, false},
                                           SinkCase{"WriteSetComConfig", kJobWriteVar, true},
                                           SinkCase{"DownloadEndConnection", kJobMSDownload, false},
                                           SinkCase{"DownloadSetComConfig", kJobMSDownload, true}),
                         [](const ::testing::TestParamInfo<SinkCase>& p) {
                           return std::string(p.param.name);
                         });

// --- Line operations from inside a running job ----------------------------

struct TraceCall {
  CKivManager* manager = nullptr;
  std::function<int(CKivManager&)> call;
  std::atomic<bool> done{false};
  int result = -1;
  uint32_t error = 0;
  static void Handler(void* context, int, const uint8_t*, uint32_t) {
    auto* self = static_cast<TraceCall*>(context);
    if (self->done) return;
    self->result = self->call(*self->manager);
    self->error = self->manager->GetLastKivError();
    self->done = true;
  }
};

// A frame-trace handler runs on the worker thread: closing, reopening or
// reconfiguring the line, or waiting for another job, would pull the port from
// under the running service or wait for ever. Each is refused, and the
// running upload ends as if nothing had been asked.
TEST(LineOperationsOnTheWorker, AreRefusedAndTheRunningJobCompletes) {
  struct Case {
    const char* name;
    std::function<int(CKivManager&)> call;
  };
  const Case cases[] = {
      {"EndConnection", [](CKivManager& m) { return m.EndConnection(); }},
      {"EstablishConnection", [](CKivManager& m) { return m.EstablishConnection(); }},
      {"SetComConfig", [](CKivManager& m) { return m.SetComConfig(6, 4, 0, 1, 0, false); }},
      {"FdlStatus",
       [](CKivManager& m) {
         JobData job = Addressed(kJobFdlStatus);
         return m.FdlStatus(&job);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationManager m(6);
    ASSERT_TRUE(m.line->Ready()) << m.line->Error();
    const Bytes block(3000, 0xA5);
    const Bytes name{'B', 'L', 'K', '2'};
    m.station().SetBlock(name, block);
    ASSERT_EQ(m.manager->EstablishConnection(), 0);

    TraceCall trace;
    trace.manager = m.manager.get();
    trace.call = c.call;
    KivSetFrameTrace(&TraceCall::Handler, &trace);
    JobData job = Addressed(kJobUpload);
    job.data.transfer.blockName = const_cast<uint8_t*>(name.data());
    job.data.transfer.blockNameLength = static_cast<uint8_t>(name.size());
    const int result = m.manager->Upload(&job);
    KivSetFrameTrace(nullptr, nullptr);

    EXPECT_EQ(result, 0) << job.status;
    ASSERT_TRUE(trace.done.load());
    EXPECT_EQ(trace.result, 1);
    EXPECT_EQ(trace.error, kiv::kErrWorkerThread);
    // The record is packed: its members are read by value.
    const uint8_t* data = job.data.transfer.blockData;
    const uint32_t length = job.data.transfer.blockDataLength;
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Bytes(data, data + length), block);
    EXPECT_TRUE(KivManagerPrivate::Connected(*m.manager));
    JobData ping = Addressed(kJobFdlStatus);
    EXPECT_EQ(m.manager->FdlStatus(&ping), 0);
    EXPECT_NO_VIOLATIONS(*m.line);
  }
}

// --- Two managers of one process ---------------------------------------------

// The waits of all managers share the re-entry guard and the job-done event.
// One manager dials (and hangs up) over and over while the other reads: the
// dial leaves the guard of the other's waiting call alone, so no second call
// waits beside it and takes its completion. Every call returns.
TEST(TwoManagers, OneDiallingWhileTheOtherReadsEveryCallReturns) {
  kivtest::NoticeRecorder notices;  // the refused calls show the re-entry notice
  kivsim::Station::Options modemOptions;
  modemOptions.modem = true;
  StationManager dialler(7, modemOptions);
  StationManager reader(8);
  ASSERT_TRUE(dialler.line->Ready()) << dialler.line->Error();
  ASSERT_TRUE(reader.line->Ready()) << reader.line->Error();
  dialler.config->comConfig->modem = true;
  ASSERT_EQ(reader.manager->EstablishConnection(), 0);

  constexpr int kRounds = 40;
  std::atomic<bool> dialling{true};
  std::atomic<int> readerCalls{0};
  std::future<std::vector<int>> reads = std::async(std::launch::async, [&] {
    // 1: refused while the dialler's own call waits; the reader tries again.
    std::vector<int> results;
    size_t done = 0;
    while (dialling || done < 5) {
      JobData job = Addressed(kJobFdlStatus);
      const int result = reader.manager->FdlStatus(&job);
      if (result == 1) {
        std::this_thread::yield();
        continue;
      }
      results.push_back(result);
      ++done;
      ++readerCalls;
    }
    return results;
  });
  std::atomic<int> stalls{0};
  // The reader goes on while the dialler neither dials nor waits itself.
  auto readerProgresses = [&] {
    const int calls = readerCalls;
    if (!WaitFor([&] { return readerCalls > calls + 1; }, 5000)) ++stalls;
  };
  std::future<std::vector<int>> dials = std::async(std::launch::async, [&] {
    std::vector<int> results;
    for (int round = 0; round < kRounds; ++round) {
      results.push_back(dialler.manager->EstablishConnection());
      JobData job = Addressed(kJobFdlStatus);
      const int ping = dialler.manager->FdlStatus(&job);
      results.push_back(ping == 1 ? 0 : ping);  // 1: refused while the reader waits
      readerProgresses();
      results.push_back(dialler.manager->EndConnection());
    }
    dialling = false;
    return results;
  });

  // A call that missed its completion would wait for ever: set the shared
  // event from here until both have returned, so that a failing run ends.
  kiv::platform::Event* shared = kiv::platform::CreateNamedEvent("WM_KIV_JOB_POS_DONE", false);
  bool returned = true;
  for (std::future<std::vector<int>>* f : {&dials, &reads}) {
    if (f->wait_for(std::chrono::seconds(30)) == std::future_status::ready) continue;
    returned = false;
    while (f->wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      kiv::platform::SetEvent(shared);
  }
  kiv::platform::CloseEvent(shared);
  EXPECT_TRUE(returned) << "a call did not return";
  EXPECT_EQ(stalls.load(), 0) << "a read stalled while the other manager was idle";
  for (int r : dials.get()) EXPECT_EQ(r, 0);
  const std::vector<int> readResults = reads.get();
  for (int r : readResults) EXPECT_EQ(r, 0);
  EXPECT_GE(readResults.size(), 5u);
  EXPECT_EQ(dialler.station().Modem().dials, static_cast<uint32_t>(kRounds));
}

// A completion of another manager (or process) sets the shared job-done event
// while a call waits: the wait leaves it set, so that its own waiter sees it.
TEST(TwoManagers, AWaitLeavesAnotherManagersCompletionAlone) {
  kivtest::Pty pty;
  ASSERT_TRUE(pty.Ok());
  CKivManager manager;
  kivtest::UseFastTiming(manager);
  kivtest::UsePty(manager, 9, pty);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  KivManagerPrivate::Runner(manager)->SetExecutor([&](JobData*, uint32_t*) {
    if (++runs == 2) released.wait();
    return 0;
  });
  ASSERT_EQ(manager.EstablishConnection(), 0);
  JobData first = Addressed(kJobPiStart);
  ASSERT_EQ(manager.PiStart(&first), 0);  // the cells now hold an old completion

  kiv::platform::Event* shared = kiv::platform::CreateNamedEvent("WM_KIV_JOB_POS_DONE", false);
  std::atomic<int> passes{0};
  FunctionSink sink([&] { ++passes; });
  manager.SetMessageSink(&sink);
  JobData second = Addressed(kJobPiStop);
  std::future<int> waiting =
      std::async(std::launch::async, [&] { return manager.PiStop(&second); });
  ASSERT_TRUE(WaitFor([&] { return runs == 2; }));
  kiv::platform::SetEvent(shared);
  const int setAt = passes;
  ASSERT_TRUE(WaitFor([&] { return passes >= setAt + 3; }));
  EXPECT_TRUE(kiv::platform::IsEventSet(shared));
  release.set_value();
  EXPECT_EQ(waiting.get(), 0);
  manager.SetMessageSink(nullptr);
  kiv::platform::CloseEvent(shared);
  manager.EndConnection();
  KivMapComPort(9, nullptr);
}

// --- Destroying a manager while another thread waits -----------------------

// The owner deletes the manager while thread A waits in Upload: the running
// transfer is terminated, A's call returns 8, and only then is the manager
// torn down.
TEST(DestroyWhileWaiting, ARunningUploadIsTerminatedAndItsCallReturns) {
  kivsim::Station::Options options;
  options.paceBaud = 38400;  // about 3 s for the block: still running when destroyed
  StationManager m(6, options);
  ASSERT_TRUE(m.line->Ready()) << m.line->Error();
  const Bytes name{'B', 'I', 'G'};
  m.station().SetBlock(name, Bytes(10000, 0x11));
  ASSERT_EQ(m.manager->EstablishConnection(), 0);

  JobData job = Addressed(kJobUpload);
  job.data.transfer.blockName = const_cast<uint8_t*>(name.data());
  job.data.transfer.blockNameLength = static_cast<uint8_t>(name.size());
  CKivManager* manager = m.manager.get();
  std::future<int> waiting = std::async(std::launch::async, [&] { return manager->Upload(&job); });
  ASSERT_TRUE(m.station().WaitForRequests(2, static_cast<int>(kWaitMs)));  // in the segments
  m.manager.reset();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 8);
  EXPECT_EQ(job.status, kiv::kErrTerminated);
}

// The call's job has not started (another job runs ahead of it) when the
// manager is destroyed: it is dropped and the call returns 1 with 1283.
TEST(DestroyWhileWaiting, AJobThatHasNotStartedIsDroppedAndItsCallReturns) {
  kivtest::Pty pty;
  ASSERT_TRUE(pty.Ok());
  auto manager = std::make_unique<CKivManager>();
  kivtest::UseFastTiming(*manager);
  kivtest::UsePty(*manager, 9, pty);
  ConfigData* config = nullptr;
  manager->GetPointerToConfigData(&config);
  std::atomic<int> runs{0};
  KivManagerPrivate::Runner(*manager)->SetExecutor([&](JobData*, uint32_t* error) {
    ++runs;
    // Runs until it is asked to end, as a service does.
    WaitFor([config] { return config->terminateFlag.load() == 1; });
    *error = kiv::kErrTerminated;
    return 8;
  });
  ASSERT_EQ(manager->EstablishConnection(), 0);
  JobData ahead = Addressed(kJobAssociation);
  KivManagerPrivate::Todo(*manager)->CreateJob(&ahead);
  KivManagerPrivate::Runner(*manager)->Notify();
  ASSERT_TRUE(WaitFor([&] { return runs == 1; }));

  JobData job = Addressed(kJobPiStart);
  CKivManager* raw = manager.get();
  std::future<int> waiting = std::async(std::launch::async, [&] { return raw->PiStart(&job); });
  ASSERT_TRUE(WaitFor([&] {
    CSingleLock lock(KivManagerPrivate::TodoMutex(*raw), true);
    return KivManagerPrivate::Todo(*raw)->CountJobs() == 1;
  }));
  manager.reset();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 1);
  EXPECT_EQ(job.status, kiv::kErrNotConnected);
  EXPECT_EQ(ahead.status, kiv::kErrTerminated);
  EXPECT_EQ(runs.load(), 1);
  KivMapComPort(9, nullptr);
}

}  // namespace
