// CUploadService: copies one block of the station into a buffer on the host
// (job type 0).
//
// Three phases, each an exchange of the request cycle: begin (the station
// answers with an upload identifier and, optionally, the block length as
// text), segments (one request per segment until the station says it sent
// the last one), end (the station closes the upload). The buffer starts at
// the announced length, or at 1 024 576 bytes, grows by that step when a
// segment does not fit, and is trimmed to the received length; on success it
// becomes the job's blockData, which the record then owns. A block whose
// length differs from an announced number fails with 0x11C: a segment was
// lost or taken twice on the way. While segments
// arrive fileProgress shows the received share of the buffer.
//
// A terminate request ends the begin phase at once; in the segment phase it
// skips the remaining segments but the end phase still runs, so that the
// station closes the upload; the job then ends with 8 and hands nothing over.
#pragma once

#include <cstdint>

#include "JobData.h"
#include "Service.h"
#include "UploadBegReq.h"
#include "UploadBegRes.h"
#include "UploadEndReq.h"
#include "UploadEndRes.h"
#include "UploadSegReq.h"
#include "UploadSegRes.h"

class CUploadService : public CService {
 public:
  CUploadService(SerialPort* port, JobData* job);
  ~CUploadService() override;

  // 0 (block in the job), 1 (code in the last error), 2, 3 or 5 (from the
  // telegram that failed), 4 (the station's error bytes in the job), 8.
  int Execute() override;

  // The block length a begin answer announces as text: white space skipped,
  // an optional sign, digits up to the first other character.
  struct LengthText {
    bool number = false;    // at least one digit: a length was announced
    bool negative = false;  // a minus sign came before the digits
    uint64_t value = 0;     // 0 without digits; held at 2^32 beyond 32 bits
  };
  static LengthText ParseLengthText(const uint8_t* text, uint32_t count);

 private:
  int Run();
  int TakeBeginAnswer();
  int AllocateBuffer();
  int RunSegments();
  int TakeSegment();
  int RunEnd();
  int Finish();
  // True unless the begin answer announced a number other than the bytes received.
  bool LengthAsAnnounced() const;
  void PublishProgress();
  void FreeBuffer();
  void DeleteSegmentTelegrams();
  void DeleteTelegrams();

  CUploadBegReq* begReq_ = nullptr;
  CUploadBegRes* begRes_ = nullptr;
  CUploadSegReq* segReq_ = nullptr;
  CUploadSegRes* segRes_ = nullptr;
  CUploadEndReq* endReq_ = nullptr;
  CUploadEndRes* endRes_ = nullptr;
  uint8_t* buffer_ = nullptr;  // owned until handed to the job
  uint32_t bufferSize_ = 0;
  JobData* job_ = nullptr;

  // Working values of one Execute.
  uint16_t pduReference_ = 0;  // the begin request's, reused by every request
  uint8_t uploadId_[4] = {};
  bool lengthAnnounced_ = false;  // the begin answer carried a length text
  LengthText announced_;
  uint32_t received_ = 0;
  bool lastSegment_ = false;
};
