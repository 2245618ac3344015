// Job operations and the completion wait: checks before queuing, the
// completion table with its line reset, the re-entry guard and the sink.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "Deadline.h"
#include "ManagerFixture.h"
#include "Thread.h"

namespace {

using kivtest::Pty;

// These tests drive CKivManager's blocking job calls while a test executor stands in for the
// services the worker would run. A call has its record checked, is queued on the to-do list, runs
// on the worker through the executor, and is taken off the done list before its result is
// returned. A message sink can act while the call waits, for example to terminate the job or close
// the line. The fixture counts the executor's runs, so a test can tell a job that was refused from
// one that ran. Open installs the executor before it opens the line, and TearDown removes the sink
// before it closes it.
class FunctionSink : public CKivMessageSink {
 public:
  explicit FunctionSink(std::function<void()> onMessage) : onMessage_(std::move(onMessage)) {}
  void HandleMessage(const KivHostMessage&) override {
    if (onMessage_) onMessage_();
  }

 private:
  std::function<void()> onMessage_;
};

// Waits until pred holds, at most timeoutMs.
bool WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs) {
  const kiv::platform::Deadline deadline(timeoutMs);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0. It is polled about every millisecond on the calling thread, so whatever it reads
  // must be fit to share with the thread that changes it; the callers here read atomics.
  while (!pred()) {
    if (deadline.Expired()) return false;
    kiv::platform::SleepMs(1);
  }
  return true;
}

class ManagerJobs : public ::testing::Test {
 protected:
  // Timing and port are set while the line is still closed. Each test opens it when its own
  // preparations are done, mostly through Open.
  void SetUp() override {
    ASSERT_TRUE(pty_.Ok());
    kivtest::UseFastTiming(manager_);
    kivtest::UsePty(manager_, 0, pty_);
  }
  void TearDown() override {
    // The sinks are locals of the test bodies and are already destroyed here, so the manager has
    // to let go of the pointer before the line is closed.
    manager_.SetMessageSink(nullptr);
    // The result is not checked: some tests have closed the line themselves or never opened it,
    // and then the close is refused.
    manager_.EndConnection();
    KivMapComPort(0, nullptr);
  }

  // Opens the line with every job run by executor.
  void Open(const CJobRunner::Executor& executor) {
    // The executor is captured by value because the parameter may refer to a temporary that is
    // gone once Open returns, while the worker calls the wrapper for as long as the line is open.
    // A run is counted before the executor starts, so a job that ends terminated counts as well.
    KivManagerPrivate::Runner(manager_)->SetExecutor(
        [this, executor](JobData* data, uint32_t* error) {
          ++runs_;
          lastType_ = data->jobType;
          return executor(data, error);
        });
    ASSERT_EQ(manager_.EstablishConnection(), 0);
  }

  // Sets the two addresses only. That is enough for the operations whose records carry no request
  // data, such as PiStart, PiStop, EstablishAssociation and FdlStatus; the others also need
  // FillValid.
  static JobData Valid(uint8_t type) {
    JobData job(type);
    job.stationAddress = 2;
    job.masterAddress = 1;
    return job;
  }

  // Declared before the manager, so it is destroyed after it and the device outlives its user.
  Pty pty_;
  CKivManager manager_;
  // Both values are written on the worker thread and read by the test, hence the atomics.
  std::atomic<int> runs_{0};
  std::atomic<int> lastType_{-1};
};

using Operation = int (CKivManager::*)(JobData*);

// The operation and the job type are kept apart because the manager does not derive one from the
// other: the record is built with the type, and the call is made through the member pointer.
struct RecordCase {
  const char* name;
  Operation operation;
  uint8_t type;
  std::function<void(JobData&)> breakIt;  // null: the valid record
};

// Records hold plain pointers to their data, so these buffers have static storage and stay valid
// for as long as a queued job may use them.
uint8_t gName[4] = {'B', 'L', 'K', '1'};
uint8_t gBytes[16] = {};
KivVarAdrBlock gAddresses[2];
KivVarValueBlock gValues[2];

// A record that passes the checks of its operation.
void FillValid(JobData& job, Operation operation) {
  job.stationAddress = 2;
  job.masterAddress = 1;
  if (operation == &CKivManager::Upload) {
    job.data.transfer.blockName = gName;
    job.data.transfer.blockNameLength = 4;
  } else if (operation == &CKivManager::MM_Download || operation == &CKivManager::MS_Download) {
    job.data.transfer.blockData = gBytes;
    job.data.transfer.blockDataLength = sizeof gBytes;
    job.data.transfer.lengthText = gBytes;
    // The pointer is set although the length is 0: the "MS text" case clears it, keeps this zero
    // length and still expects a refusal.
    job.data.transfer.lengthTextLength = 0;
  } else if (operation == &CKivManager::ReadVar) {
    job.data.readVar.varAddresses = gAddresses;
    job.data.readVar.varCount = 2;
  } else if (operation == &CKivManager::WriteVar) {
    job.data.writeVar.varAddresses = gAddresses;
    job.data.writeVar.varValues = gValues;
    job.data.writeVar.varCount = 2;
  } else if (operation == &CKivManager::DE2Function ||
             operation == &CKivManager::UniversalService) {
    // The lengths agree with each other: 2 parameter bytes and 2 data bytes make up the 4 request
    // bytes, which lie within the 16 of gBytes.
    job.data.bytes.requestBytes = gBytes;
    job.data.bytes.requestByteCount = 4;
    job.data.bytes.parameterLength = 2;
    job.data.bytes.dataLength = 2;
  }
}

// Each entry spoils one member of a record that FillValid has completed, so a refusal can be put
// down to that member. Numbers are spoiled with the all-ones value of the field, such as 0xFF for
// a name length, 0xFFFF for a variable count and 0xFFFFFFFF for a block length; pointers are set
// to null.
const std::vector<RecordCase>& RefusedRecords() {
  static const std::vector<RecordCase> cases = {
      {"Upload name length", &CKivManager::Upload, 0,
       [](JobData& j) { j.data.transfer.blockNameLength = 0xFF; }},
      {"Upload name", &CKivManager::Upload, 0,
       [](JobData& j) { j.data.transfer.blockName = nullptr; }},
      {"MM length", &CKivManager::MM_Download, 1,
       [](JobData& j) { j.data.transfer.blockDataLength = 0xFFFFFFFF; }},
      {"MM data", &CKivManager::MM_Download, 1,
       [](JobData& j) { j.data.transfer.blockData = nullptr; }},
      {"MS text length", &CKivManager::MS_Download, 2,
       [](JobData& j) { j.data.transfer.lengthTextLength = 0xFF; }},
      {"MS text", &CKivManager::MS_Download, 2,
       [](JobData& j) { j.data.transfer.lengthText = nullptr; }},
      {"Read count", &CKivManager::ReadVar, 6, [](JobData& j) { j.data.readVar.varCount = 65535; }},
      {"Read addresses", &CKivManager::ReadVar, 6,
       [](JobData& j) { j.data.readVar.varAddresses = nullptr; }},
      {"Write count", &CKivManager::WriteVar, 7,
       [](JobData& j) { j.data.writeVar.varCount = 0xFFFF; }},
      {"Write addresses", &CKivManager::WriteVar, 7,
       [](JobData& j) { j.data.writeVar.varAddresses = nullptr; }},
      {"Write values", &CKivManager::WriteVar, 7,
       [](JobData& j) { j.data.writeVar.varValues = nullptr; }},
      {"DE2 count", &CKivManager::DE2Function, 10,
       [](JobData& j) { j.data.bytes.requestByteCount = 0xFF; }},
      {"DE2 bytes", &CKivManager::DE2Function, 10,
       [](JobData& j) { j.data.bytes.requestBytes = nullptr; }},
      {"DE2 data length", &CKivManager::DE2Function, 10,
       [](JobData& j) { j.data.bytes.dataLength = 255; }},
      {"Universal parameter length", &CKivManager::UniversalService, 12,
       [](JobData& j) { j.data.bytes.parameterLength = 255; }},
      {"PiStart station", &CKivManager::PiStart, 8, [](JobData& j) { j.stationAddress = 0xFF; }},
      {"PiStop master", &CKivManager::PiStop, 9, [](JobData& j) { j.masterAddress = 0xFF; }},
      {"Association station", &CKivManager::EstablishAssociation, 11,
       [](JobData& j) { j.stationAddress = 0xFF; }},
      {"Fdl master", &CKivManager::FdlStatus, 13, [](JobData& j) { j.masterAddress = 0xFF; }},
      {"Read station", &CKivManager::ReadVar, 6, [](JobData& j) { j.stationAddress = 0xFF; }},
  };
  return cases;
}

struct OperationType {
  Operation operation;
  uint8_t type;
};

// Pairs each operation with its own job type. The null-record test and the closed-line test walk
// this table, so a new operation is covered by them only once it is added here.
const OperationType kAllOperations[] = {
    {&CKivManager::Upload, kJobUpload},
    {&CKivManager::MM_Download, kJobMMDownload},
    {&CKivManager::MS_Download, kJobMSDownload},
    {&CKivManager::ReadVar, kJobReadVar},
    {&CKivManager::WriteVar, kJobWriteVar},
    {&CKivManager::PiStart, kJobPiStart},
    {&CKivManager::PiStop, kJobPiStop},
    {&CKivManager::DE2Function, kJobDE2},
    {&CKivManager::EstablishAssociation, kJobAssociation},
    {&CKivManager::UniversalService, kJobUniversal},
    {&CKivManager::FdlStatus, kJobFdlStatus},
};

// The line is open and the executor would return 0, so a spoiled record that got through would
// show twice: as a result of 0 instead of 1, and as a run in runs_.
TEST_F(ManagerJobs, RecordsWithUnsetMembersAreRefusedBeforeQueuing) {
  Open([](JobData*, uint32_t*) { return 0; });
  for (const RecordCase& c : RefusedRecords()) {
    SCOPED_TRACE(c.name);
    JobData job(c.type);
    FillValid(job, c.operation);
    c.breakIt(job);
    EXPECT_EQ((manager_.*c.operation)(&job), 1);
    EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrInvalidArgument);
  }
  for (const OperationType& o : kAllOperations) EXPECT_EQ((manager_.*o.operation)(nullptr), 1);
  EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrInvalidArgument);
  EXPECT_EQ(runs_.load(), 0);
  EXPECT_EQ(KivManagerPrivate::Todo(manager_)->CountJobs(), 0);
  EXPECT_TRUE(KivManagerPrivate::Connected(manager_));

  // The byte-wide lengths are compared with 255 only: 256 passes. The worker
  // runs what jobType names, not what the operation is for.
  JobData universal = Valid(kJobUniversal);
  FillValid(universal, &CKivManager::UniversalService);
  universal.data.bytes.parameterLength = 256;
  EXPECT_EQ(manager_.UniversalService(&universal), 0);
  EXPECT_EQ(manager_.ReadVar(&universal), 0);
  EXPECT_EQ(lastType_.load(), kJobUniversal);
  // Only the two accepted calls above reached the worker; the count was still 0 after all the
  // refusals.
  EXPECT_EQ(runs_.load(), 2);
}

// Open is not called, and the records are complete, so the closed line is the one reason left for
// a refusal.
TEST_F(ManagerJobs, EveryOperationNeedsAnOpenLine) {
  for (const OperationType& o : kAllOperations) {
    JobData job(o.type);
    FillValid(job, o.operation);
    EXPECT_EQ((manager_.*o.operation)(&job), 1);
    EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrNotConnected);
  }
  EXPECT_EQ(KivManagerPrivate::Todo(manager_)->CountJobs(), 0);
}

TEST_F(ManagerJobs, ASuccessfulJobClearsStatusAndLeavesNoJobBehind) {
  Open([](JobData* data, uint32_t* error) {
    data->data.program.piResult = 0xFF;
    *error = 77;  // ignored: the result is 0
    return 0;
  });
  for (int i = 0; i < 3; ++i) {
    JobData job = Valid(kJobPiStart);
    // A stale value, to show that success writes 0 into the status and does not merely leave it
    // alone.
    job.status = 99;
    EXPECT_EQ(manager_.PiStart(&job), 0);
    EXPECT_EQ(job.status, 0u);
    EXPECT_EQ(job.data.program.piResult, 0xFF);
  }
  // Three jobs have finished by now, so an empty done list means that each call removed its own
  // entry.
  EXPECT_EQ(KivManagerPrivate::Done(manager_)->CountJobs(), 0);
  EXPECT_EQ(KivManagerPrivate::Todo(manager_)->CountJobs(), 0);
  EXPECT_EQ(manager_.GetLastKivError(), 0u);
}

// A result of 4 comes back unchanged and the status stays 0, even though the executor also wrote
// an error. The details of the refusal travel in errorClass and errorCode of the record.
TEST_F(ManagerJobs, ARefusalReturnsFourAndKeepsTheLine) {
  ConfigData* config = nullptr;
  manager_.GetPointerToConfigData(&config);
  Open([config](JobData* data, uint32_t* error) {
    data->errorClass = 0x81;
    data->errorCode = 0x04;
    *error = 0x4711;
    config->terminateFlag = 1;  // a request that comes as the job ends
    return 4;
  });
  // A reset would open the line on a device that is not there.
  kivtest::NoticeRecorder notices;
  KivMapComPort(0, "/dev/kiv-no-such-device");
  JobData job = Valid(kJobPiStop);
  EXPECT_EQ(manager_.PiStop(&job), 4);
  EXPECT_EQ(job.status, 0u);
  // The result takes the third byte, the class the second and the code the lowest: 4 << 16 | 0x81
  // << 8 | 0x04 gives 0x00048104.
  EXPECT_EQ(KivManagerPrivate::PackErrors(manager_, 4, &job), 0x00048104u);
  // The call returned after the worker had finished the job's pass.
  EXPECT_EQ(config->terminateFlag.load(), 0);
  EXPECT_TRUE(KivManagerPrivate::Connected(manager_));
  EXPECT_TRUE(notices.Notices().empty());
  EXPECT_EQ(KivManagerPrivate::Done(manager_)->CountJobs(), 0);
}

// The line is opened without Open, so the manager's own executor stays in place and meets a type
// it has no service for.
TEST_F(ManagerJobs, AJobWithoutAServiceFailsAndTheLineIsReset) {
  ASSERT_EQ(manager_.EstablishConnection(), 0);
  // The reset reopens COM1, which now leads to another device.
  Pty second;
  ASSERT_TRUE(second.Ok());
  KivMapComPort(0, second.SlavePath().c_str());
  const termios before = second.Settings();
  // The new device must not already run at the configured speed, or the check after the call could
  // not tell whether the reset had set it.
  ASSERT_NE(cfgetospeed(&before), static_cast<speed_t>(B115200));

  // A file-upload record passes the checks of Upload, but the worker has no
  // service for its type: the file calls build a type-0 job instead.
  JobData job = Valid(kJobFileUpload);
  job.data.file.blockName = gName;
  job.data.file.blockNameLength = sizeof(gName);
  EXPECT_EQ(manager_.Upload(&job), 1);
  EXPECT_EQ(job.status, kiv::kErrNoService);
  EXPECT_TRUE(KivManagerPrivate::Connected(manager_));
  // The failure is reported in the job's status only; the last error is 0 after the line has been
  // opened again.
  EXPECT_EQ(manager_.GetLastKivError(), 0u);
  const termios after = second.Settings();
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B115200));
  EXPECT_EQ(KivManagerPrivate::Done(manager_)->CountJobs(), 0);
}

TEST_F(ManagerJobs, TheSinkCanTerminateTheRunningJob) {
  ConfigData* config = nullptr;
  manager_.GetPointerToConfigData(&config);
  Open([config](JobData*, uint32_t* error) {
    // Stands for a service that checks the flag between its steps.
    WaitFor([config] { return config->terminateFlag.load() == 1; }, 5000);
    config->terminateFlag = 0;
    *error = kiv::kErrTerminated;
    return 8;
  });
  // The sink is called while EstablishAssociation is still waiting, which lets the request reach a
  // job whose caller is blocked.
  FunctionSink sink([this] { manager_.TerminateJob(); });
  manager_.SetMessageSink(&sink);
  JobData job = Valid(kJobAssociation);
  EXPECT_EQ(manager_.EstablishAssociation(&job), 8);
  EXPECT_EQ(job.status, kiv::kErrTerminated);
  EXPECT_TRUE(KivManagerPrivate::Connected(manager_));
}

TEST_F(ManagerJobs, ASecondWaitingCallIsRefusedAndQueuesNothing) {
  Open([](JobData*, uint32_t*) {
    // Keeps the job running long enough for the sink to be called during the wait.
    kiv::platform::SleepMs(20);
    return 0;
  });
  kivtest::NoticeRecorder notices;
  int nested = -1;
  int queuedByNested = -1;
  FunctionSink sink([&] {
    // Only the first message makes the nested call. A further one would show a second notice and
    // break the count below.
    if (nested != -1) return;
    JobData inner = Valid(kJobFdlStatus);
    CSingleLock hold(KivManagerPrivate::TodoMutex(manager_), true);  // the worker takes nothing
    const int before = KivManagerPrivate::Todo(manager_)->CountJobs();
    nested = manager_.FdlStatus(&inner);
    queuedByNested = KivManagerPrivate::Todo(manager_)->CountJobs() - before;
  });
  manager_.SetMessageSink(&sink);
  JobData job = Valid(kJobFdlStatus);
  EXPECT_EQ(manager_.FdlStatus(&job), 0);
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(queuedByNested, 0);
  // The one run belongs to the outer call.
  EXPECT_EQ(runs_.load(), 1);
  const auto shown = notices.Notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].second, "internal error: KivMessageHandler()2x called");

  // The guard is released once the call returns.
  manager_.SetMessageSink(nullptr);
  EXPECT_EQ(manager_.FdlStatus(&job), 0);
}

// The guard is shared by every manager: a call of another manager, made from
// another thread while one call waits, is refused and queues nothing.
TEST_F(ManagerJobs, AnotherManagersCallIsRefusedWhileOneWaits) {
  std::promise<void> started;
  std::promise<void> release;
  // The executor is stored in a std::function, which needs a copyable callable. A shared_future
  // can be copied into the lambda, a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  Open([&started, released](JobData*, uint32_t*) {
    // A promise can be set only once, so this executor is good for a single run.
    started.set_value();
    released.wait();
    return 0;
  });
  JobData first = Valid(kJobPiStart);
  std::future<int> waiting =
      std::async(std::launch::async, [&] { return manager_.PiStart(&first); });
  // Once the executor runs, the first call has queued its job and cannot return before the
  // release, so the second call is sure to overlap it.
  started.get_future().wait();

  // The second manager gets a device and a port number of its own, so its line opens while the
  // first one stays open.
  Pty otherPty;
  ASSERT_TRUE(otherPty.Ok());
  CKivManager other;
  kivtest::UseFastTiming(other);
  kivtest::UsePty(other, 1, otherPty);
  ASSERT_EQ(other.EstablishConnection(), 0);
  kivtest::NoticeRecorder notices;
  JobData second = Valid(kJobPiStop);
  EXPECT_EQ(other.PiStop(&second), 1);
  EXPECT_EQ(KivManagerPrivate::Todo(other)->CountJobs(), 0);
  ASSERT_EQ(notices.Notices().size(), 1u);
  EXPECT_EQ(notices.Notices()[0].second, "internal error: KivMessageHandler()2x called");

  // Must come before waiting.get(), which would otherwise block on a job that never ends.
  release.set_value();
  EXPECT_EQ(waiting.get(), 0);
  EXPECT_EQ(runs_.load(), 1);
  other.EndConnection();
  KivMapComPort(1, nullptr);
}

TEST_F(ManagerJobs, AWaitEndsWhenTheSinkClosesTheLine) {
  std::atomic<bool> started{false};
  ConfigData* config = nullptr;
  manager_.GetPointerToConfigData(&config);
  Open([&started, config](JobData*, uint32_t* error) {
    started = true;
    // A long job: it ends when asked to, as a service does.
    if (!WaitFor([config] { return config->terminateFlag.load() == 1; }, 10000)) return 0;
    config->terminateFlag = 0;
    *error = kiv::kErrTerminated;
    return 8;
  });
  const auto start = std::chrono::steady_clock::now();
  FunctionSink sink([&] {
    // A message may still arrive after the close. A second EndConnection would be refused and fail
    // the expectation below.
    if (!KivManagerPrivate::Connected(manager_)) return;
    // Makes sure the job is running and not merely queued; a queued job ends differently, as the
    // next test shows.
    ASSERT_TRUE(WaitFor([&] { return started.load(); }, 5000));
    EXPECT_EQ(manager_.EndConnection(), 0);
  });
  manager_.SetMessageSink(&sink);
  JobData job = Valid(kJobPiStart);
  // The job had started: it ends terminated, as the line goes away, and is
  // filed once; it is not handed back to run again.
  EXPECT_EQ(manager_.PiStart(&job), 8);
  // The executor would give up by itself after 10 seconds with a result of 0. Returning 8 within 3
  // seconds shows that EndConnection raised the terminate flag.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(job.status, kiv::kErrTerminated);
  EXPECT_FALSE(KivManagerPrivate::Connected(manager_));
  EXPECT_EQ(manager_.GetLastKivError(), 0u);  // as EndConnection left it
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_EQ(KivManagerPrivate::Todo(manager_)->CountJobs(), 0);
  EXPECT_EQ(KivManagerPrivate::Done(manager_)->CountJobs(), 0);
}

// The call's job waits behind another that runs when the sink closes the line:
// the running one is filed, the waiting one never starts and the call gives up.
TEST_F(ManagerJobs, AJobNotYetStartedWhenTheSinkClosesTheLineIsDropped) {
  std::atomic<bool> started{false};
  ConfigData* config = nullptr;
  manager_.GetPointerToConfigData(&config);
  Open([&started, config](JobData* data, uint32_t* error) {
    // Only the job in front blocks; any other type would succeed at once, so a wrongly started
    // PiStart would show in the result and in runs_.
    if (data->jobType != kJobAssociation) return 0;
    started = true;
    if (!WaitFor([config] { return config->terminateFlag.load() == 1; }, 10000)) return 0;
    config->terminateFlag = 0;
    *error = kiv::kErrTerminated;
    return 8;
  });
  JobData ahead = Valid(kJobAssociation);
  // Queued directly on the list, not through a manager call, so the guard against a second waiting
  // call stays free for PiStart below. The outcome is written into this record, which therefore
  // has to outlive the job.
  KivManagerPrivate::Todo(manager_)->CreateJob(&ahead);
  KivManagerPrivate::Runner(manager_)->Notify();
  ASSERT_TRUE(WaitFor([&] { return started.load(); }, 5000));
  FunctionSink sink([&] {
    if (!KivManagerPrivate::Connected(manager_)) return;
    EXPECT_EQ(manager_.EndConnection(), 0);
  });
  manager_.SetMessageSink(&sink);
  JobData job = Valid(kJobPiStart);
  EXPECT_EQ(manager_.PiStart(&job), 1);
  EXPECT_EQ(job.status, kiv::kErrNotConnected);
  EXPECT_EQ(ahead.status, kiv::kErrTerminated);
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_EQ(KivManagerPrivate::Todo(manager_)->CountJobs(), 0);
}

// Holds a mutex on a thread of its own until released.
class MutexHolder {
 public:
  explicit MutexHolder(CMutex* mutex)
      : thread_([this, mutex] {
          mutex->Lock();
          std::unique_lock<std::mutex> lock(guard_);
          held_ = true;
          changed_.notify_all();
          changed_.wait(lock, [this] { return release_; });
          mutex->Unlock();
        }) {
    // The constructor returns only when the other thread holds the mutex, so the caller can rely
    // on it from the next statement on.
    std::unique_lock<std::mutex> lock(guard_);
    changed_.wait(lock, [this] { return held_; });
  }
  ~MutexHolder() {
    {
      // Set under the guard, so the thread cannot miss the change between testing the flag and
      // going to sleep.
      std::lock_guard<std::mutex> lock(guard_);
      release_ = true;
    }
    changed_.notify_all();
    // After the join the mutex is unlocked, so a call made after the holder's scope finds the list
    // free again.
    thread_.join();
  }

 private:
  std::mutex guard_;
  std::condition_variable changed_;
  bool held_ = false;
  bool release_ = false;
  // Declared last, because the thread starts during construction and uses the members above at
  // once.
  std::thread thread_;
};

TEST_F(ManagerJobs, AJobThatCannotBeCreatedIsReportedAndNothingWaits) {
  Open([](JobData*, uint32_t*) { return 0; });
  JobData job = Valid(kJobPiStart);
  {
    // The first job of the list: CreateJob's failure value is identifier 1.
    MutexHolder holder(KivManagerPrivate::TodoMutex(manager_));
    EXPECT_EQ(manager_.PiStart(&job), 1);
    EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrListLock);
    EXPECT_EQ(job.status, kiv::kErrListLock);
  }
  EXPECT_EQ(manager_.PiStart(&job), 0);
  {
    MutexHolder holder(KivManagerPrivate::TodoMutex(manager_));
    EXPECT_EQ(manager_.PiStart(&job), 1);
    EXPECT_EQ(manager_.GetLastKivError(), kiv::kErrListLock);
  }
  // Only the call between the two blocked ones ran; neither failed call left a job to be run
  // later.
  EXPECT_EQ(runs_.load(), 1);
  EXPECT_EQ(manager_.PiStart(&job), 0);
}

}  // namespace
