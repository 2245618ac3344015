/*
 * Turns a target and its variant number into a ready job record with the buffers it points to,
 * then runs the matching service on a port. The constructor picks sizes and contents from the
 * variant alone, so equal inputs give equal jobs. ExecuteJob then chooses the service class by the
 * same target and leaves the results in the job, where the caller reads them. The buffers belong
 * to JobInputs, so it must outlive the run and every look at the job.
 */
#include "FuzzJobs.h"

#include <cstring>

#include "DE2Service.h"
#include "DownloadService.h"
#include "EstablishAssociationService.h"
#include "FdlStatusService.h"
#include "MSDownloadService.h"
#include "ReadVarService.h"
#include "StartPrgService.h"
#include "StopPrgService.h"
#include "UniversalService.h"
#include "UploadService.h"
#include "WriteVarService.h"

namespace kivfuzz {

namespace {

// Must agree with the switch in ExecuteJob: a new service target needs a case in both, or its job
// falls through to the universal type here.
unsigned int JobType(Target target) {
  switch (target) {
    case kReadVar: return kJobReadVar;
    case kWriteVar: return kJobWriteVar;
    case kUpload: return kJobUpload;
    case kTargetDrivenDownload: return kJobMMDownload;
    case kMasterDrivenDownload: return kJobMSDownload;
    case kDe2: return kJobDE2;
    case kProgramStart: return kJobPiStart;
    case kProgramStop: return kJobPiStop;
    case kAssociation: return kJobAssociation;
    case kLinkStatus: return kJobFdlStatus;
    default: return kJobUniversal;
  }
}

// Replaces the whole vector, so callers take addresses.data() only afterwards.
void FillAddresses(std::vector<KivVarAdrBlock>& addresses, uint32_t count, uint8_t length) {
  addresses = std::vector<KivVarAdrBlock>(count);
  for (uint32_t i = 0; i < count; ++i) {
    addresses[i].itemSpec = 0x10;
    addresses[i].addressLength = length;
    std::memset(addresses[i].address, 0, sizeof addresses[i].address);
    addresses[i].address[1] = static_cast<uint8_t>(1 + i % 2);  // the simulator knows items 1 and 2
  }
}

template <typename TService>
int Execute(JobData& job, kiv::platform::SerialPort* port, ConfigData* config, uint32_t* code) {
  job.masterAddress = kMaster;
  job.stationAddress = kStation;
  TService service(port, &job);
  service.SetConfigData(config);
  // The error code belongs to the service object, so it is fetched after the run and before the
  // object goes out of scope.
  const int result = service.Execute();
  *code = service.GetLastKivError();
  return result;
}

}  // namespace

JobInputs::JobInputs(Target t, uint8_t variant) : target(t), job(JobType(t)) {
  switch (target) {
    case kReadVar:
      // Gives 1 to 12: variant 11 yields 12 variables, variant 12 yields 1 again. Variant 35
      // yields 12 variables with address length 10.
      varCount = 1 + variant % 12;
      FillAddresses(addresses, varCount, variant >= 32 ? 10 : 8);
      job.data.readVar.varAddresses = addresses.data();
      job.data.readVar.varCount = varCount;
      break;
    case kWriteVar:
      varCount = 1 + variant % 12;
      FillAddresses(addresses, varCount, 8);
      // Built in place, not grown: the record's copy is only the implicit one.
      values = std::vector<KivVarValueBlock>(varCount);
      // Three bytes per variable, the largest byteCount below. Variable 4 gets 2 bytes (length 16
      // bits) at offset 12. A larger value needs a wider stride here and in the data pointer, and
      // resizing later would leave those pointers dangling.
      valueBytes.assign(varCount * 3, 0x5A);
      for (uint32_t i = 0; i < varCount; ++i) {
        values[i].returnCode = 0;
        values[i].transportSize = 4;
        values[i].byteCount = static_cast<uint8_t>(1 + i % 3);
        values[i].length = static_cast<uint16_t>(values[i].byteCount * 8);
        values[i].data = valueBytes.data() + 3 * i;
      }
      job.data.writeVar.varAddresses = addresses.data();
      job.data.writeVar.varValues = values.data();
      job.data.writeVar.varCount = varCount;
      break;
    case kUpload:
      // The cast only fits the field's type; the array is const, so nothing may write through this
      // pointer.
      job.data.transfer.blockName = const_cast<uint8_t*>(kBlockName);
      job.data.transfer.blockNameLength = sizeof kBlockName;
      // Starts null because the caller expects it still null after a failed upload.
      job.data.transfer.blockData = nullptr;
      break;
    case kTargetDrivenDownload:
    case kMasterDrivenDownload: {
      // The low three bits choose the length and bit 3 the length text: variant 13 gives 213 bytes
      // with the text.
      static const uint32_t kLengths[] = {0, 1, 100, 208, 212, 213, 500, 1000};
      block.resize(kLengths[variant % 8]);
      // Any 256 consecutive bytes differ, so slices sent twice, dropped or swapped show up when
      // the block is compared.
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
      if (variant & 8) lengthText = Bytes{'0', '0', '1', '0', '0', '0'};
      JobData::Transfer& tr = job.data.transfer;
      tr.blockName = const_cast<uint8_t*>(kBlockName);
      tr.blockNameLength = sizeof kBlockName;
      tr.blockData = block.empty() ? nullptr : block.data();
      tr.blockDataLength = static_cast<uint32_t>(block.size());
      tr.lengthText = lengthText.empty() ? nullptr : lengthText.data();
      tr.lengthTextLength = static_cast<uint8_t>(lengthText.size());
      break;
    }
    case kUniversal:
    case kDe2:
      // Universal: parameters 99 01, data AA. DE2: the service puts 0x00 in
      // front of the parameter 12; data 34.
      request = target == kUniversal ? Bytes{0x99, 0x01, 0xAA} : Bytes{0x12, 0x34};
      job.data.bytes.requestBytes = request.data();
      job.data.bytes.requestByteCount = static_cast<uint8_t>(request.size());
      // The split counts what goes on the line: for DE2 the two parameter bytes are 00 12,
      // although only two request bytes are handed over in all.
      job.data.bytes.parameterLength = 2;
      job.data.bytes.dataLength = 1;
      break;
    case kAssociation:
      // Values to propose; after a success the same fields are compared with the station's answer.
      job.data.association.setupByte = 1;
      job.data.association.setupValue1 = 1;
      job.data.association.setupValue2 = 2;
      job.data.association.setupValue3 = 3;
      break;
    default: break;
  }
}

int ExecuteJob(JobInputs& in, kiv::platform::SerialPort* port, ConfigData* config, uint32_t* code) {
  JobData& job = in.job;
  switch (in.target) {
    case kReadVar: return Execute<CReadVarService>(job, port, config, code);
    case kWriteVar: return Execute<CWriteVarService>(job, port, config, code);
    case kUpload: return Execute<CUploadService>(job, port, config, code);
    case kTargetDrivenDownload: return Execute<CDownloadService>(job, port, config, code);
    case kMasterDrivenDownload: return Execute<CMSDownloadService>(job, port, config, code);
    case kUniversal: return Execute<CUniversalService>(job, port, config, code);
    case kDe2: return Execute<CDE2Service>(job, port, config, code);
    case kProgramStart: return Execute<CStartPrgService>(job, port, config, code);
    case kProgramStop: return Execute<CStopPrgService>(job, port, config, code);
    case kAssociation: return Execute<CEstablishAssociationService>(job, port, config, code);
    case kLinkStatus: return Execute<CFdlStatusService>(job, port, config, code);
    // Targets without a service touch neither port nor job, and the outcome reads as success.
    default: *code = 0; return 0;
  }
}

}  // namespace kivfuzz
