// CEstablishAssociationService: the setup exchange of the application protocol
// (job type 11). The caller's four setup values go out as the 8-byte setup
// block F0 b v1 v1 v2 v2 v3 v3 of a universal request run on a private
// record; the station's answer (the same layout) replaces them on success
// only. Every other outcome leaves the caller's record as it was, its
// errorClass and errorCode included.
#pragma once

#include <cstdint>

#include "JobData.h"
#include "Service.h"

class CEstablishAssociationService : public CService {
 public:
  static constexpr uint8_t kSetupFunctionCode = 0xF0;
  static constexpr uint8_t kSetupBlockLength = 8;

  CEstablishAssociationService(SerialPort* port, JobData* job);
  ~CEstablishAssociationService() override;

  // The universal service's result (0, 1, 2, 4, 8) with its code (0x11E for
  // an answer other than the 8-byte setup block); 1 with 769 when a step of
  // this service fails.
  int Execute() override;

 private:
  int Run();

  JobData* job_ = nullptr;
};
