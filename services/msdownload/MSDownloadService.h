// CMSDownloadService: the master-driven download (job type 2): writes one
// block from the host's buffer into the station, pushing every slice itself.
//
// Begin (0xFA, name and optional length text), segments (0xFB, the name and
// the next 212 - n block bytes each, more-data flag), end (0xFC); each is a
// request of the cycle with its own answer, and every request carries the
// begin request's PDU reference.
//
// A terminate request ends the begin phase at once; in the segment phase it
// stops the slices, and the end request then carries 80 03; after its answer
// the job ends with 8.
#pragma once

#include <cstdint>

#include "JobData.h"
#include "MSDownloadBegReq.h"
#include "MSDownloadBegRes.h"
#include "MSDownloadEndReq.h"
#include "MSDownloadEndRes.h"
#include "MSDownloadSegReq.h"
#include "MSDownloadSegRes.h"
#include "Service.h"

class CMSDownloadService : public CService {
 public:
  CMSDownloadService(SerialPort* port, JobData* job);
  ~CMSDownloadService() override;

  // 0, 1 (code in the last error), 2, 3 or 5 (from the telegram that failed),
  // 4 (the station's error bytes in the job), 8 (terminated).
  int Execute() override;

  // Block bytes per segment for a name of n bytes.
  static uint32_t SliceSize(uint32_t n);

 private:
  int Run();
  int RunSegments();
  int RunEnd();
  void DeleteSegmentTelegrams();
  void DeleteTelegrams();

  CMSDownloadBegReq* begReq_ = nullptr;
  CMSDownloadBegRes* begRes_ = nullptr;
  CMSDownloadSegReq* segReq_ = nullptr;
  CMSDownloadSegRes* segRes_ = nullptr;
  CMSDownloadEndReq* endReq_ = nullptr;
  CMSDownloadEndRes* endRes_ = nullptr;
  const uint8_t* name_ = nullptr;  // the host's
  uint8_t nameLength_ = 0;
  const uint8_t* block_ = nullptr;  // the host's
  uint32_t blockLength_ = 0;
  JobData* job_ = nullptr;

  // Working values of one Execute.
  uint16_t pduReference_ = 0;  // the begin request's, reused by every request
  uint32_t sent_ = 0;
  bool lastSlice_ = false;
};
