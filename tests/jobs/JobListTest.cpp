/*
 * Checks the job list on its own, without a worker: how jobs are numbered, placed, found, released
 * and deleted, and which result and error code each failure gives. Jobs come in through CreateJob,
 * which numbers them, or through AppendJob and InsertJob, which take finished ones; Drain then
 * reads the order back from the front. The list deletes the jobs it still holds, while the records
 * they point to stay with the caller. A list needs its mutex before CreateJob can succeed. As 1 is
 * both a failure result and a valid identifier, the tests read the last error as well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <type_traits>
#include <vector>

#include "ConfigData.h"
#include "Job.h"
#include "JobData.h"
#include "JobList.h"
#include "KivErrors.h"
#include "Mutex.h"
#include "Thread.h"

namespace {

// The job belongs to the caller until a list has accepted it.
CJob* NewJob(unsigned int id) {
  CJob* job = new CJob();
  job->SetJobID(id);
  return job;
}

// The identifiers in list order, walking from the front; empties the list.
std::vector<unsigned int> Drain(CJobList& list) {
  std::vector<unsigned int> ids;
  while (CJob* job = list.FirstJob()) {
    const unsigned int id = job->GetJobID();
    ids.push_back(id);
    // ReleaseJob unlinks the job without deleting it, so the job is deleted here. It returns the
    // identifier on success.
    EXPECT_EQ(list.ReleaseJob(id), id);
    delete job;
  }
  return ids;
}

class JobListTest : public testing::Test {
 protected:
  JobListTest() {
    // Kept to 50 ms so that the test with a held lock gives up quickly.
    config.timing->lockTimeout = 50;
    list.SetMutex(&mutex);
    list.SetConfigData(&config);
  }

  // Creates jobs 1..count, then kills the given ones.
  void Fill(int count, const std::vector<unsigned int>& kill = {}) {
    // The numbering of a new list starts at 1, so the identifiers in kill match the order of
    // creation.
    for (int i = 0; i < count; ++i) list.CreateJob(&task);
    for (unsigned int id : kill) ASSERT_EQ(list.KillJob(id), 0);
  }

  // The mutex, the configuration and the record are declared before the list, so they still exist
  // when the list is destroyed.
  CMutex mutex;
  ConfigData config;
  JobData task{6};
  CJobList list;
};

TEST_F(JobListTest, IdentifiersIncreaseAndAreNeverReused) {
  EXPECT_EQ(list.CreateJob(&task), 1u);
  EXPECT_EQ(list.CreateJob(&task), 2u);
  EXPECT_EQ(list.KillJob(2), 0);
  // Job 2 was the newest when it was killed, yet its number is not given out again.
  EXPECT_EQ(list.CreateJob(&task), 3u);
  EXPECT_EQ(list.CountJobs(), 2);

  CJob* job = nullptr;
  ASSERT_EQ(list.FindJob(3, &job), 3u);
  EXPECT_EQ(job->GetJobTask(), &task);
  // The job keeps the identifier of the thread that created it.
  EXPECT_EQ(job->GetThreadID(), kiv::platform::CurrentThreadId());
  EXPECT_EQ(Drain(list), (std::vector<unsigned int>{1, 3}));
}

TEST_F(JobListTest, InsertJobPositions) {
  struct Case {
    unsigned int position;
    int result;
    std::vector<unsigned int> order;
  };
  const Case cases[] = {
      {0, 0, {9, 1, 2, 3}}, {1, 0, {1, 9, 2, 3}},
      {2, 0, {1, 2, 9, 3}}, {3, 0, {1, 2, 3, 9}},  // the job count: appends
      {4, 1, {1, 2, 3}},                           // beyond: refused, list unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    CJobList fresh;
    // Appending and inserting work with the mutex alone, so no configuration is set.
    fresh.SetMutex(&mutex);
    for (unsigned int id = 1; id <= 3; ++id) ASSERT_EQ(fresh.AppendJob(NewJob(id)), 0);
    CJob* inserted = NewJob(9);
    EXPECT_EQ(fresh.InsertJob(inserted, c.position), c.result);
    if (c.result != 0) {
      EXPECT_EQ(fresh.GetLastKivError(), kiv::kErrBadJobPosition);
      // A refused insert leaves the job with the caller, who must delete it.
      delete inserted;
    }
    EXPECT_EQ(fresh.CountJobs(), static_cast<int>(c.order.size()));
    EXPECT_EQ(Drain(fresh), c.order);
  }
  // A null job gives the same error code as a bad position.
  EXPECT_EQ(list.InsertJob(nullptr, 0), 1);
  EXPECT_EQ(list.GetLastKivError(), kiv::kErrBadJobPosition);
}

TEST_F(JobListTest, InsertIntoEmptyListAndKillOnlyJob) {
  ASSERT_EQ(list.InsertJob(NewJob(5), 0), 0);
  EXPECT_EQ(list.GetCurrentJob(), 5u);
  EXPECT_EQ(list.KillJob(5), 0);
  EXPECT_EQ(list.FirstJob(), nullptr);
  EXPECT_TRUE(list.IsEmpty());
  // Both ends were cleared: a new job becomes first and last.
  unsigned int id = list.CreateJob(&task);
  EXPECT_EQ(list.GetCurrentJob(), id);
  EXPECT_EQ(Drain(list), (std::vector<unsigned int>{id}));
}

// Failures and the quirks of 1 doubling as failure value and identifier.
TEST_F(JobListTest, FailureResultsAndCodes) {
  struct Case {
    const char* name;
    int create;                      // jobs 1..create
    std::vector<unsigned int> kill;  // then killed
    std::function<long(CJobList&)> op;
    long result;
    uint32_t error;
    int countAfter;
  };
  // The casts to long let int, unsigned and bool results share one column. Where success returns
  // the identifier, a missing job 1 looks like a success and the error code tells them apart:
  // ReleaseJob gives 0 for missing job 7 but 1 for missing job 1. KillJob(1) without job 1 gives 0
  // and kErrNone, so there the unchanged count is the only sign.
  const std::vector<Case> cases = {
      {"find on empty",
       0,
       {},
       [](CJobList& l) { return long(l.FindJob(4, nullptr)); },
       1,
       kiv::kErrListEmpty,
       0},
      {"find missing",
       2,
       {},
       [](CJobList& l) { return long(l.FindJob(7, nullptr)); },
       1,
       kiv::kErrNoSuchJob,
       2},
      {"kill missing",
       2,
       {},
       [](CJobList& l) { return long(l.KillJob(7)); },
       1,
       kiv::kErrNoSuchJob,
       2},
      {"kill 1 without job 1",
       2,
       {1},
       [](CJobList& l) { return long(l.KillJob(1)); },
       0,
       kiv::kErrNone,
       1},
      {"release missing",
       2,
       {},
       [](CJobList& l) { return long(l.ReleaseJob(7)); },
       0,
       kiv::kErrNoSuchJob,
       2},
      {"release 1 without job 1",
       2,
       {1},
       [](CJobList& l) { return long(l.ReleaseJob(1)); },
       1,
       kiv::kErrNoSuchJob,
       1},
      {"exists 1 without job 1",
       2,
       {1},
       [](CJobList& l) { return long(l.JobExists(1)); },
       1,
       kiv::kErrNoSuchJob,
       1},
      {"set priority missing",
       2,
       {},
       [](CJobList& l) { return long(l.SetNewPriority(7, 5)); },
       1,
       kiv::kErrNoSuchJob,
       2},
      {"set priority 1 without job 1",
       2,
       {1},
       [](CJobList& l) { return long(l.SetNewPriority(1, 5)); },
       1,
       kiv::kErrException,
       1},
      {"get priority missing",
       2,
       {},
       [](CJobList& l) { return long(l.GetPriority(7)); },
       1,
       kiv::kErrNoSuchJob,
       2},
      {"get priority 1 without job 1",
       2,
       {1},
       [](CJobList& l) { return long(l.GetPriority(1)); },
       1,
       kiv::kErrException,
       1},
      {"current on empty",
       0,
       {},
       [](CJobList& l) { return long(l.GetCurrentJob()); },
       1,
       kiv::kErrNoSuchJob,
       0},
      {"next with one job",
       1,
       {},
       [](CJobList& l) { return long(l.GetNextToDo()); },
       1,
       kiv::kErrException,
       1},
      {"null task",
       0,
       {},
       [](CJobList& l) { return long(l.CreateJob(nullptr)); },
       1,
       kiv::kErrInvalidArgument,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new list for each case, so numbering starts at 1 and the last error cannot come from an
    // earlier case.
    CJobList fresh;
    fresh.SetMutex(&mutex);
    fresh.SetConfigData(&config);
    for (int i = 0; i < c.create; ++i) fresh.CreateJob(&task);
    for (unsigned int id : c.kill) ASSERT_EQ(fresh.KillJob(id), 0);
    EXPECT_EQ(c.op(fresh), c.result);
    EXPECT_EQ(fresh.GetLastKivError(), c.error);
    EXPECT_EQ(fresh.CountJobs(), c.countAfter);
  }
}

TEST_F(JobListTest, SuccessfulLookups) {
  // With job 1 gone, the current job is 2 and the next to do is 3, so neither result can be
  // mistaken for the failure value 1.
  Fill(3, {1});
  CJob* job = nullptr;
  EXPECT_EQ(list.FindJob(3, &job), 3u);
  EXPECT_EQ(job->GetJobID(), 3u);
  EXPECT_TRUE(list.JobExists(2));
  EXPECT_EQ(list.GetCurrentJob(), 2u);
  EXPECT_EQ(list.GetLastKivError(), kiv::kErrNone);
  EXPECT_EQ(list.GetNextToDo(), 3u);

  // A new priority is stored and returned; the job keeps its place.
  EXPECT_EQ(list.SetNewPriority(3, -4), -4);
  EXPECT_EQ(list.GetPriority(3), -4);
  EXPECT_EQ(list.GetPriority(2), 0);
  EXPECT_EQ(Drain(list), (std::vector<unsigned int>{2, 3}));
}

TEST_F(JobListTest, CreateJobGivesUpAfterLockTimeout) {
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    CSingleLock lock(&mutex, true);
    locked.set_value();
    release.get_future().wait();
  });
  // Waits until the other thread holds the lock; without this CreateJob might get it first and
  // succeed.
  locked.get_future().wait();
  // Starts as true, so the false checked below must have been written by the call. The result 1
  // alone would not do, being also the first valid identifier.
  bool created = true;
  EXPECT_EQ(list.CreateJob(&task, &created), 1u);
  EXPECT_FALSE(created);
  EXPECT_EQ(list.GetLastKivError(), kiv::kErrListLock);
  // Read while the other thread still holds the mutex, so CountJobs must return without waiting
  // for its release.
  EXPECT_EQ(list.CountJobs(), 0);
  release.set_value();
  holder.join();
  // The failed call used no identifier.
  EXPECT_EQ(list.CreateJob(&task, &created), 1u);
  EXPECT_TRUE(created);
  EXPECT_EQ(list.CountJobs(), 1);
}

TEST_F(JobListTest, DestructionDeletesJobsButNotTheirRecords) {
  // The records are on the stack and outlive the list; a list that deleted them would corrupt
  // memory.
  JobData records[2] = {JobData(6), JobData(7)};
  records[0].status = 0x1234;
  {
    CJobList doomed;
    doomed.SetMutex(&mutex);
    doomed.SetConfigData(&config);
    doomed.CreateJob(&records[0]);
    doomed.CreateJob(&records[1]);
  }  // leaked jobs would show under the address sanitizer
  EXPECT_EQ(records[0].status, 0x1234u);
  EXPECT_EQ(records[1].jobType, 7);

  // A list without a mutex refuses to create jobs and still frees what it got.
  CJobList bare;
  EXPECT_EQ(bare.CreateJob(&task), 1u);
  EXPECT_EQ(bare.GetLastKivError(), kiv::kErrListLock);
  // Appending succeeds without a mutex, and the destructor of bare then has one job to delete.
  ASSERT_EQ(bare.AppendJob(new CJob()), 0);
}

// Both copies of a list would delete the same jobs.
static_assert(!std::is_copy_constructible_v<CJobList> && !std::is_copy_assignable_v<CJobList>,
              "a job list owns its jobs");

TEST_F(JobListTest, SetTimeoutWritesTheSharedTiming) {
  // The values go through the configuration pointer into the fixture's own timing, where others
  // sharing it see them too.
  list.SetTimeout(11, 22, 33);
  EXPECT_EQ(config.timing->modemResponseTimeout, 11);
  EXPECT_EQ(config.timing->responseTimeout, 22);
  EXPECT_EQ(config.timing->maxPollTimeouts, 33);
  CJobList unconfigured;
  unconfigured.SetTimeout(1, 2, 3);  // no configuration: nothing to write
}

}  // namespace
