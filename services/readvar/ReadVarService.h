// CReadVarService: reads any number of variables from a station (job type 6).
//
// The job's varCount addresses go out in requests of at most ten items
// (25 variables: 10, 10, 5), each through the request cycle of CService. Every
// item of an answer becomes a KivVarValueBlock with a value buffer of its own.
// Only when every request succeeded does the array go to the job's varValues
// (an array the record held from an earlier read is released then; value
// arrays know their own length, so the host may change varCount between two
// reads of one record); on any failure the record keeps what it had and the
// service releases its arrays.
#pragma once

#include <cstdint>

#include "JobData.h"
#include "ReadVarReq.h"
#include "ReadVarRes.h"
#include "Service.h"

class CReadVarService : public CService {
 public:
  CReadVarService(SerialPort* port, JobData* job);
  ~CReadVarService() override;

  // 0, or 1 (code in the last error), 2, 4 (the station's error bytes in the
  // job) or 8 from the request cycle.
  int Execute() override;

  // Value bytes of an answer item: its length counts bits for transport size
  // 4 (rounded up to whole bytes), bytes for every other transport size.
  static uint32_t ByteCount(uint8_t transportSize, uint16_t length);

 private:
  int Run();
  int ReadChunk(uint32_t first, uint32_t items);
  // Takes the items of the accepted answer into the chunk values.
  int TakeItems(uint32_t items);
  void DeleteTelegrams();
  // Releases values[0 .. count) with their value buffers.
  static void ReleaseValues(KivVarValueBlock* values, uint32_t count);

  CReadVarReq* request_ = nullptr;
  CReadVarRes* response_ = nullptr;
  KivVarAdrBlock* addresses_ = nullptr;
  KivVarValueBlock* results_ = nullptr;  // owned until handed over
  KivVarAdrBlock* chunkAddresses_ = nullptr;
  KivVarValueBlock* chunkValues_ = nullptr;  // owned
  uint32_t chunkValueCount_ = 0;
  JobData* job_ = nullptr;
  uint32_t count_ = 0;
  bool handedOver_ = false;
};
