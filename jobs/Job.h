// One job: the caller's JobData wrapped with an identifier, a priority, a free
// status and the identifier of the creating thread. A job list owns its jobs;
// the JobData always belongs to the caller of the API.
#pragma once

#include <cstdint>

#include "KivExport.h"

struct JobData;

// One job: the host's JobData with its identifier, priority, status and the
// thread that created it, linked into a CJobList.
class KIV_API CJob {
 public:
  CJob();  // task, status and priority 0; links and ids are set by the list
  // A copy has the same task, links and identifiers.
  CJob(const CJob& other) = default;
  // Copies every member, links included.
  CJob& operator=(const CJob& other) = default;
  virtual ~CJob();

  int SetJobTask(JobData* task);            // the host's record; 0
  JobData* GetJobTask() const;              // the host's record
  int SetJobStatus(int status);             // 0
  int GetJobStatus() const;                 // the job's status
  int SetJobPriority(int priority);         // 0
  int GetJobPriority() const;               // the job's priority
  int SetJobID(unsigned int id);            // 0
  unsigned int GetJobID() const;            // the identifier the list gave the job
  int SetThreadID(unsigned long threadId);  // 0
  unsigned long GetThreadID() const;        // the thread that created the job

 private:
  friend class CJobList;
  CJob* next_ = nullptr;
  CJob* previous_ = nullptr;
  JobData* task_ = nullptr;  // not owned
  int status_ = 0;
  unsigned int id_ = 0;
  unsigned long threadId_ = 0;
  int priority_ = 0;
};
