// CWriteVarService: writes any number of variables into a station (job type 7).
//
// The job's varCount addresses and values go out in requests of at most ten
// items, each through the request cycle of CService. The data sections of the
// station's answers (one byte per item as a rule) are collected in request
// order; after every request the record's writeResults and writeResultCount
// show what has been collected so far, so a later failure keeps the answers
// of the requests that went through.
//
// The host's input is checked before anything is sent: addresses and values
// present, value bytes present where byteCount asks for them, and every
// request within the 255 bytes of a frame (61186 otherwise).
#pragma once

#include <cstdint>

#include "JobData.h"
#include "Service.h"
#include "WriteVarReq.h"
#include "WriteVarRes.h"

class CWriteVarService : public CService {
 public:
  CWriteVarService(SerialPort* port, JobData* job);
  ~CWriteVarService() override;

  // 0, or 1 (code in the last error), 2, 4 (the station's error bytes in the
  // job) or 8 from the request cycle.
  int Execute() override;

 private:
  int Run();
  // 0 when every request of the job can be built, else the code.
  uint32_t CheckInput() const;
  int WriteChunk(uint32_t first, uint32_t items);
  // Copies the accepted answer's data section into the chunk results.
  int TakeAnswer(uint32_t items);
  // Appends the chunk results to the accumulated results and shows them in
  // the record.
  int Accumulate();
  // Makes buffer (length bytes) the record's writeResults, releasing the one
  // it replaces.
  void HandOver(uint8_t* buffer, uint16_t length);
  void DeleteTelegrams();

  CWriteVarReq* request_ = nullptr;
  CWriteVarRes* response_ = nullptr;
  KivVarAdrBlock* addresses_ = nullptr;
  KivVarValueBlock* values_ = nullptr;  // the host's
  KivVarAdrBlock* chunkAddresses_ = nullptr;
  KivVarValueBlock* chunkValues_ = nullptr;  // inside the host's array
  uint32_t count_ = 0;
  uint8_t* results_ = nullptr;       // the record's writeResults once a chunk is done
  uint8_t* chunkResults_ = nullptr;  // owned
  uint16_t resultLength_ = 0;
  uint16_t chunkResultLength_ = 0;
  JobData* job_ = nullptr;
};
