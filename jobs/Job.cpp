/*
 * Plain accessors that neither lock nor check: the setters store their argument and return 0. The
 * task pointer is neither copied nor freed here, so the JobData must outlive every use made of it
 * through the job.
 */
#include "Job.h"

CJob::CJob() = default;

CJob::~CJob() = default;

int CJob::SetJobTask(JobData* task) {
  task_ = task;
  return 0;
}

JobData* CJob::GetJobTask() const {
  return task_;
}

int CJob::SetJobStatus(int status) {
  status_ = status;
  return 0;
}

int CJob::GetJobStatus() const {
  return status_;
}

int CJob::SetJobPriority(int priority) {
  priority_ = priority;
  return 0;
}

int CJob::GetJobPriority() const {
  return priority_;
}

int CJob::SetJobID(unsigned int id) {
  id_ = id;
  return 0;
}

unsigned int CJob::GetJobID() const {
  return id_;
}

int CJob::SetThreadID(unsigned long threadId) {
  threadId_ = threadId;
  return 0;
}

unsigned long CJob::GetThreadID() const {
  return threadId_;
}
