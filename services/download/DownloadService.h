// CDownloadService: the target-driven download (job type 1): writes one block
// from the host's buffer into the station, which asks for every slice.
//
// Begin: the master announces the block (name, optional length text) in the
// request cycle. Segments: the master polls; the station's reply to a poll is
// a segment request, which the master answers with the next slice of at most
// 212 bytes (PDU type 3, the request's PDU reference, more-data flag), sent up
// to maxResponseRepeats times until acknowledged. End: the station sends an
// end request with two completion status bytes (copied into the job's
// errorClass and errorCode; not 0 gives result 4), which the master answers.
//
// A terminate request ends the begin phase at once; in the segment phase the
// next answer carries the error bytes 80 03 with its slice and is the last;
// the station's end request is still awaited and answered, then 8.
#pragma once

#include <cstdint>

#include "DownloadBegReq.h"
#include "DownloadBegRes.h"
#include "DownloadEndReq.h"
#include "DownloadEndRes.h"
#include "DownloadSegReq.h"
#include "DownloadSegRes.h"
#include "JobData.h"
#include "Service.h"

class CDownloadService : public CService {
 public:
  CDownloadService(SerialPort* port, JobData* job);
  ~CDownloadService() override;

  // 0, 1 (code in the last error), 2, 3 or 5 (from the telegram that failed),
  // 4 (the station refused the begin request or ended with a status not 0),
  // 8 (terminated).
  int Execute() override;

 private:
  int Run();
  int RunSegments();
  int JudgeSegmentRequest();
  int AnswerSegment();
  int RunEnd();
  int JudgeEndRequest();
  void DeleteSegmentTelegrams();
  void DeleteTelegrams();

  CDownloadBegReq* begReq_ = nullptr;
  CDownloadBegRes* begRes_ = nullptr;
  CDownloadSegReq* segReq_ = nullptr;
  CDownloadSegRes* segRes_ = nullptr;
  CDownloadEndReq* endReq_ = nullptr;
  CDownloadEndRes* endRes_ = nullptr;
  const uint8_t* block_ = nullptr;  // the host's
  uint32_t blockLength_ = 0;
  JobData* job_ = nullptr;

  // Working values of one Execute.
  uint32_t handedOut_ = 0;
  bool lastSlice_ = false;
};
