// One job: the caller's JobData wrapped with an identifier, a priority, a free
// status and the identifier of the creating thread. A job list owns its jobs;
// the JobData always belongs to the caller of the API.
#pragma once

#include <cstdint>

#include "KivExport.h"

struct JobData;

class KIV_API CJob {
 public:
  CJob();  // task, status and priority 0; links and ids are set by the list
  CJob(const CJob& other) = default;
  CJob& operator=(const CJob& other) = default;
  virtual ~CJob();

  int SetJobTask(JobData* task);
  JobData* GetJobTask() const;
  int SetJobStatus(int status);
  int GetJobStatus() const;
  int SetJobPriority(int priority);
  int GetJobPriority() const;
  int SetJobID(unsigned int id);
  unsigned int GetJobID() const;
  int SetThreadID(unsigned long threadId);
  unsigned long GetThreadID() const;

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
