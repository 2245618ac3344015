#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "ConfigData.h"
#include "Deadline.h"
#include "Event.h"
#include "Job.h"
#include "JobData.h"
#include "JobList.h"
#include "JobRunner.h"
#include "KivErrors.h"
#include "Mutex.h"
#include "Thread.h"

namespace {

using kiv::platform::WaitResult;

constexpr uint32_t kWaitMs = 5000;

struct Completion {
  int32_t id = 0;
  int32_t code = 0;
};

// Polls a condition that has no event of its own, within kWaitMs.
template <typename F>
bool Eventually(F condition) {
  const kiv::platform::Deadline deadline(kWaitMs);
  while (!condition()) {
    if (deadline.Expired()) return false;
    kiv::platform::SleepMs(1);
  }
  return true;
}

// The runner wired like the manager wires it, with short timing values.
class JobRunnerTest : public testing::Test {
 protected:
  void SetUp() override {
    config.timing->idleSleep = 5;
    config.timing->lockTimeout = 50;
    for (CJobList* list : {&todo, &done}) list->SetConfigData(&config);
    todo.SetMutex(&todoMutex);
    done.SetMutex(&doneMutex);
    jobDone = kiv::platform::CreateNamedEvent("", false);
    ASSERT_NE(jobDone, nullptr);
    runner = std::make_unique<CJobRunner>();
    runner->SetJobLists(&todo, &done);
    runner->SetMutex(&todoMutex, &doneMutex);
    runner->SetConfigData(&config);
    runner->SetMailbox(jobDone, &idCell, &codeCell);
  }

  void TearDown() override {
    runner->ExitRunner();
    EXPECT_TRUE(runner->WaitForExit(kWaitMs));
    runner.reset();
    kiv::platform::CloseEvent(jobDone);
  }

  void Start() {
    ASSERT_EQ(runner->StartRunner(), 0);
    ASSERT_EQ(runner->ResumeRunner(), 0);
  }

  JobData* Record(unsigned int type) {
    records.push_back(std::make_unique<JobData>(type));
    return records.back().get();
  }

  unsigned int Submit(JobData* data) {
    const unsigned int id = todo.CreateJob(data);
    runner->Notify();
    return id;
  }

  // The next completion posted, as the waiting call takes it.
  Completion Next() {
    Completion c;
    if (kiv::platform::WaitForEvent(jobDone, kWaitMs) != WaitResult::kSignaled) {
      ADD_FAILURE() << "no completion posted";
      return c;
    }
    kiv::platform::ResetEvent(jobDone);
    c.id = idCell;
    c.code = codeCell;
    return c;
  }

  // Completions up to and including that of job id.
  Completion WaitFor(unsigned int id) {
    Completion c;
    do {
      c = Next();
    } while (c.id != 0 && c.id != static_cast<int32_t>(id));
    return c;
  }

  // Jobs run through this executor block while `hold` is set, until released.
  void UseCountingExecutor(bool hold = false) {
    hold_ = hold;
    runner->SetExecutor([this](JobData* data, uint32_t* error) {
      ++executions;
      seenTerminate = config.terminateFlag.load();
      if (hold_) {
        started.set_value();
        release.get_future().wait();
        hold_ = false;
      }
      *error = 0x1FF;
      return data->errorClass;  // the test puts the wanted result there
    });
  }

  CMutex todoMutex;
  CMutex doneMutex;
  ConfigData config;
  CJobList todo;
  CJobList done;
  kiv::platform::Event* jobDone = nullptr;
  std::atomic<int32_t> idCell{0};
  std::atomic<int32_t> codeCell{0};
  std::vector<std::unique_ptr<JobData>> records;
  std::atomic<int> executions{0};
  std::atomic<int> seenTerminate{-1};
  std::promise<void> started;
  std::promise<void> release;
  bool hold_ = false;  // worker only, once started
  std::unique_ptr<CJobRunner> runner;
};

TEST_F(JobRunnerTest, TypeWithoutServiceCompletesWith1026And1540) {
  Start();
  JobData* data = Record(kJobFileUpload);
  const unsigned int id = Submit(data);
  const Completion c = Next();
  EXPECT_EQ(c.id, static_cast<int32_t>(id));
  EXPECT_EQ(c.code, kiv::kCompletionFailed);
  EXPECT_EQ(data->status, kiv::kErrNoService);
  EXPECT_TRUE(todo.IsEmpty());
  CJob* filed = nullptr;
  ASSERT_EQ(done.FindJob(id, &filed), id);
  EXPECT_EQ(filed->GetJobTask(), data);
}

TEST_F(JobRunnerTest, ResultClassesMapToCompletionCodes) {
  struct Case {
    int result;
    int code;
  };
  const Case cases[] = {{0, 1025}, {1, 1026}, {2, 1027}, {3, 1028}, {4, 1029},  {5, 1030},
                        {6, 1025}, {7, 1025}, {8, 1032}, {9, 1025}, {255, 1025}};
  UseCountingExecutor();
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    JobData* data = Record(kJobReadVar);
    data->errorClass = static_cast<uint8_t>(c.result);
    const unsigned int id = Submit(data);
    const Completion posted = Next();
    EXPECT_EQ(posted.id, static_cast<int32_t>(id));
    EXPECT_EQ(posted.code, c.code);
    // The job's error goes into its status; after a success the runner's last
    // error is left over from an earlier job.
    if (c.result != 0) {
      EXPECT_EQ(data->status, 0x1FFu);
    }
  }
  EXPECT_EQ(done.CountJobs(), static_cast<int>(std::size(cases)));
}

// An idle worker sleeps until a job comes; a job created through the list
// alone, with no Notify, wakes it at once, long before idleSleep has passed.
TEST_F(JobRunnerTest, AJobCreatedInTheListWakesTheIdleWorker) {
  config.timing->idleSleep = 1000;  // also the pause after filing: one job only
  std::promise<std::chrono::steady_clock::time_point> startedAt;
  runner->SetExecutor([&](JobData*, uint32_t*) {
    startedAt.set_value(std::chrono::steady_clock::now());
    return 0;
  });
  Start();
  kiv::platform::SleepMs(20);  // the worker is in its idle wait
  const auto created = std::chrono::steady_clock::now();
  ASSERT_EQ(todo.CreateJob(Record(kJobReadVar)), 1u);
  std::future<std::chrono::steady_clock::time_point> start = startedAt.get_future();
  ASSERT_EQ(start.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(start.get() - created, std::chrono::milliseconds(300));
  EXPECT_EQ(Next().id, 1);
}

// A request made while the worker idles (set directly, or asked for with no
// job active) is for no job: the next job, submitted right after it, runs as
// if it had not been made.
TEST_F(JobRunnerTest, TerminateRequestWhileIdleIsDropped) {
  UseCountingExecutor();
  Start();
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "terminateFlag set" : "TerminateActiveJob");
    if (direct) {
      config.terminateFlag = 1;
    } else {
      runner->TerminateActiveJob();
    }
    Submit(Record(kJobReadVar));
    EXPECT_EQ(Next().code, kiv::kCompletionOk);
    EXPECT_EQ(seenTerminate.load(), 0);
  }
}

TEST_F(JobRunnerTest, JobsRunInCreationOrderEachAfterThePreviousWasPosted) {
  std::vector<unsigned int> order;  // worker only until both are posted
  bool firstPostedBeforeSecond = false;
  runner->SetExecutor([&](JobData* data, uint32_t*) {
    order.push_back(data->errorCode);
    if (order.size() == 2) {
      firstPostedBeforeSecond = done.JobExists(1) && idCell == 1 && codeCell == 1025;
    }
    return 0;
  });
  JobData* first = Record(kJobReadVar);
  JobData* second = Record(kJobWriteVar);
  first->errorCode = 1;
  second->errorCode = 2;
  ASSERT_EQ(todo.CreateJob(first), 1u);
  ASSERT_EQ(todo.CreateJob(second), 2u);
  Start();
  EXPECT_EQ(WaitFor(2).id, 2);
  EXPECT_EQ(order, (std::vector<unsigned int>{1, 2}));
  EXPECT_TRUE(firstPostedBeforeSecond);
  EXPECT_EQ(done.CountJobs(), 2);
}

TEST_F(JobRunnerTest, NewJobEndsTheIdlePauseAtOnce) {
  config.timing->idleSleep = 3000;
  std::atomic<int64_t> submittedAt{0};
  std::atomic<int64_t> startedAfterMs{-1};
  runner->SetExecutor([&](JobData*, uint32_t*) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    startedAfterMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count() - submittedAt.load();
    config.timing->idleSleep = 5;  // keep the pause after filing short
    return 0;
  });
  Start();
  // Let the worker settle into its idle pause.
  kiv::platform::SleepMs(20);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  submittedAt = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  Submit(Record(kJobReadVar));
  EXPECT_EQ(Next().code, kiv::kCompletionOk);
  EXPECT_GE(startedAfterMs.load(), 0);
  EXPECT_LT(startedAfterMs.load(), 1000);
}

// A hand-back asked for while the job runs (EndConnection or SetComConfig from
// the host's message sink) comes too late: the job is filed and posted once,
// with its own result, and never runs again.
class JobRunnerHandBack : public JobRunnerTest, public testing::WithParamInterface<bool> {};

TEST_P(JobRunnerHandBack, AJobThatStartedIsFiledOnceAndNeverRunsAgain) {
  const bool viaExit = GetParam();
  UseCountingExecutor(/*hold=*/true);
  Start();
  JobData* data = Record(kJobWriteVar);
  data->errorClass = 3;  // the job's own result
  const unsigned int running = Submit(data);
  started.get_future().wait();
  const unsigned int waiting = Submit(Record(kJobReadVar));

  if (viaExit) {
    runner->SetGiveBackOnExit(true);
    EXPECT_EQ(runner->ExitRunner(), 0);
  } else {
    runner->GiveBackActiveJob();
  }
  release.set_value();
  const Completion c = Next();
  EXPECT_EQ(c.id, static_cast<int32_t>(running));
  EXPECT_EQ(c.code, kiv::kCompletionTimeout);
  EXPECT_EQ(data->status, 0x1FFu);
  if (viaExit) {
    ASSERT_TRUE(runner->WaitForExit(kWaitMs));
    EXPECT_FALSE(kiv::platform::IsEventSet(jobDone));  // posted once
    // The job that never started stays where it was; a new worker runs it.
    EXPECT_EQ(todo.CountJobs(), 1);
    EXPECT_EQ(todo.GetCurrentJob(), waiting);
    Start();
  }
  EXPECT_EQ(WaitFor(waiting).id, static_cast<int32_t>(waiting));
  EXPECT_EQ(executions.load(), 2);
  EXPECT_TRUE(todo.IsEmpty());
  EXPECT_EQ(done.CountJobs(), 2);
  EXPECT_EQ(done.GetCurrentJob(), running);
}

INSTANTIATE_TEST_SUITE_P(ExitOrGiveBack, JobRunnerHandBack, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? "ExitRunner" : "GiveBackActiveJob";
                         });

TEST_F(JobRunnerTest, ExitWithoutGiveBackFilesTheRunningJob) {
  UseCountingExecutor(/*hold=*/true);
  Start();
  const unsigned int id = Submit(Record(kJobReadVar));
  started.get_future().wait();
  EXPECT_EQ(runner->ExitRunner(), 0);
  release.set_value();
  EXPECT_EQ(Next().id, static_cast<int32_t>(id));
  ASSERT_TRUE(runner->WaitForExit(kWaitMs));
  EXPECT_TRUE(todo.IsEmpty());
  EXPECT_TRUE(done.JobExists(id));
}

TEST_F(JobRunnerTest, LateFilingIsRetriedWithoutRunningTheJobAgain) {
  UseCountingExecutor();
  Start();
  CSingleLock held(&doneMutex, true);
  JobData* data = Record(kJobReadVar);
  const unsigned int id = Submit(data);
  // Several lockTimeouts pass with the job run once and not filed.
  ASSERT_TRUE(Eventually([&] { return runner->GetLastKivError() == kiv::kErrDoneListLock; }));
  kiv::platform::SleepMs(150);
  EXPECT_EQ(executions.load(), 1);
  EXPECT_FALSE(kiv::platform::IsEventSet(jobDone));
  held.Unlock();

  const Completion c = Next();
  EXPECT_EQ(c.id, static_cast<int32_t>(id));
  EXPECT_EQ(c.code, kiv::kCompletionOk);
  EXPECT_EQ(data->status, 0u);  // the job's own error, not the filing's
  EXPECT_EQ(executions.load(), 1);
  EXPECT_EQ(done.CountJobs(), 1);
  EXPECT_TRUE(todo.IsEmpty());
}

// The exit comes while a job that ran waits for its filing: the worker stays
// until the job is filed, and the job is not handed back to run again.
TEST_F(JobRunnerTest, AnExitWhileFilingIsDelayedFilesTheJobFirst) {
  UseCountingExecutor();
  Start();
  CSingleLock held(&doneMutex, true);
  const unsigned int id = Submit(Record(kJobReadVar));
  ASSERT_TRUE(Eventually([&] { return runner->GetLastKivError() == kiv::kErrDoneListLock; }));
  runner->SetGiveBackOnExit(true);
  runner->ExitRunner();
  EXPECT_FALSE(runner->WaitForExit(100));
  held.Unlock();

  EXPECT_EQ(Next().id, static_cast<int32_t>(id));
  ASSERT_TRUE(runner->WaitForExit(kWaitMs));
  EXPECT_TRUE(todo.IsEmpty());
  EXPECT_TRUE(done.JobExists(id));
  EXPECT_EQ(executions.load(), 1);
}

// WaitForIdle ends once the worker has finished the pass of the job it posted:
// the job is filed and a terminate request that came as it ended is cleared.
TEST_F(JobRunnerTest, WaitForIdleEndsAfterThePassOfThePostedJob) {
  EXPECT_TRUE(runner->WaitForIdle(0));  // no worker
  runner->SetExecutor([this](JobData*, uint32_t* error) {
    started.set_value();
    release.get_future().wait();
    config.terminateFlag = 1;
    *error = 0x1FF;
    return 3;
  });
  Start();
  const unsigned int id = Submit(Record(kJobReadVar));
  started.get_future().wait();
  EXPECT_FALSE(runner->WaitForIdle(20));  // the job runs
  release.set_value();
  EXPECT_EQ(Next().code, kiv::kCompletionTimeout);
  EXPECT_TRUE(runner->WaitForIdle(kWaitMs));
  EXPECT_EQ(config.terminateFlag.load(), 0);
  EXPECT_TRUE(done.JobExists(id));
}

TEST_F(JobRunnerTest, DestructionStopsTheWorker) {
  EXPECT_EQ(runner->ResumeRunner(), 1);  // no thread yet

  // Destroyed after a job, without ExitRunner: the thread must be gone before
  // the lists are (the sanitizers see a thread that outlives them).
  Start();
  Submit(Record(kJobFileUpload));
  EXPECT_EQ(Next().code, kiv::kCompletionFailed);
  runner.reset();

  // Created and never resumed.
  runner = std::make_unique<CJobRunner>();
  EXPECT_EQ(runner->StartRunner(), 0);
  runner.reset();
  runner = std::make_unique<CJobRunner>();
}

TEST_F(JobRunnerTest, RestartReplacesTheWorker) {
  UseCountingExecutor();
  Start();
  Start();  // the first worker ends before the second is created
  Submit(Record(kJobReadVar));
  EXPECT_EQ(Next().code, kiv::kCompletionOk);
  EXPECT_EQ(executions.load(), 1);
}

TEST_F(JobRunnerTest, SetTimeoutWritesTheSharedTiming) {
  runner->SetTimeout(7, 8, 9);
  EXPECT_EQ(config.timing->modemResponseTimeout, 7);
  EXPECT_EQ(config.timing->responseTimeout, 8);
  EXPECT_EQ(config.timing->maxPollTimeouts, 9);
}

}  // namespace
