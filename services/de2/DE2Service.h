// CDE2Service: the DE2 function (job type 10): a PDU of type 7 with the
// parameters 0x00 followed by the host's bytes; the answer's parameter and
// data bytes are handed back.
//
// In:  requestBytes, requestByteCount (= parameterLength + dataLength - 1:
//      parameterLength counts the leading 0x00), parameterLength, dataLength,
//      the addresses. The lengths are left as they are.
// Out: answerBytes (a buffer of the record's; one held from an earlier job is
//      released), answerByteCount. errorClass and errorCode are not touched.
//
// Input that cannot make a frame is refused with 61186 before anything is
// sent; an answer whose lengths disagree with its frame fails with 0x11E or
// 0x11F (another PDU type than 7: 0x11D). The answer is accepted when frame
// byte 17, its first parameter byte, is 0x00; a frame that ends before byte 17
// fails with 266. A failure leaves
// the record's answer fields as they were.
#pragma once

#include <cstdint>

#include "DE2Req.h"
#include "DE2Res.h"
#include "JobData.h"
#include "Service.h"

class CDE2Service : public CService {
 public:
  static constexpr uint8_t kPduType = 7;

  CDE2Service(SerialPort* port, JobData* job);
  ~CDE2Service() override;

  // 0; 1 (code in the last error: 276, 266, 0x11D-0x11F, 769 or a code of the
  // cycle); 2 (system error of Send); 8 terminated.
  int Execute() override;

 private:
  int Run();
  uint32_t CheckInput() const;
  int TakeAnswer();
  void DeleteTelegrams();

  JobData* job_ = nullptr;
  CDE2Req* request_ = nullptr;
  CDE2Res* response_ = nullptr;
};
