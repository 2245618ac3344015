// CUniversalService: sends an application PDU of type 1 whose parameter and
// data bytes the host composed, and hands back those of the answer (job type
// 12). The association service runs it on a private record.
//
// In:  requestBytes, requestByteCount (= parameterLength + dataLength),
//      parameterLength, dataLength, the addresses.
// Out: errorClass, errorCode, answerBytes (a buffer of the record's; one held
//      from an earlier job is released), answerByteCount, and parameterLength
//      and dataLength replaced by the answer's.
// The answer bytes are handed over before the error bytes and the FC are
// judged, so results 4 and 1 with 276 leave them in the record as well.
//
// Input that cannot make a frame (counts that disagree, a frame beyond 255
// bytes, missing bytes) is refused with 61186 before anything is sent; an
// answer whose lengths disagree with its frame fails with 0x11E or 0x11F (or
// another PDU type than 3, 0x11D) and leaves the record's answer fields as
// they were.
#pragma once

#include <cstdint>

#include "JobData.h"
#include "Service.h"
#include "UniversalReq.h"
#include "UniversalRes.h"

class CUniversalService : public CService {
 public:
  // layout: what an accepted answer must hold (the association gives its
  // setup block's).
  CUniversalService(SerialPort* port, JobData* job,
                    kiv::answer::Function layout = kiv::answer::Function::kUniversal);
  ~CUniversalService() override;

  // 0; 1 (code in the last error); 2 (system error of Send); 4 (the station's
  // error bytes in the record; the last error is not set); 8 terminated.
  int Execute() override;

 private:
  int Run();
  uint32_t CheckInput() const;
  int TakeAnswer();
  void DeleteTelegrams();

  JobData* job_ = nullptr;
  const kiv::answer::Layout& layout_;
  CUniversalReq* request_ = nullptr;
  CUniversalRes* response_ = nullptr;
};
