// The C interface: the job calls on JobData records.
#include <algorithm>
#include <cstring>
#include <vector>

#include "KivCInternal.h"
#include "KivManager.h"
#include "kiv_c.h"

using namespace kiv::capi;  // NOLINT(google-build-using-namespace): the interface's own helpers

namespace kiv::capi {

bool BlockName(const char* name, uint8_t** bytes, uint8_t* length) {
  const size_t size = std::strlen(name);
  if (size > kByteFieldLimit) return false;
  *bytes = reinterpret_cast<uint8_t*>(const_cast<char*>(name));
  *length = static_cast<uint8_t>(size);
  return true;
}

}  // namespace kiv::capi

namespace {

int32_t Download(kiv_manager* h, bool targetDriven, uint8_t station, uint8_t master,
                 const char* name, const uint8_t* data, uint32_t length, const uint8_t* lengthText,
                 uint32_t lengthTextLength) {
  return JobCall(h, [&]() -> int32_t {
    if (h == nullptr || name == nullptr || (data == nullptr && length != 0) ||
        (lengthText == nullptr && lengthTextLength != 0) || lengthTextLength > kByteFieldLimit ||
        length == 0xFFFFFFFFu)
      return Invalid(h);
    JobData job(targetDriven ? kJobMMDownload : kJobMSDownload);
    job.stationAddress = station;
    job.masterAddress = master;
    JobData::Transfer& transfer = job.data.transfer;
    uint8_t* nameBytes = nullptr;
    uint8_t nameLength = 0;
    if (!BlockName(name, &nameBytes, &nameLength)) {
      h->lastError = kiv::kErrBlockNameLength;
      return kiv::kResultFailed;
    }
    transfer.blockName = nameBytes;
    transfer.blockNameLength = nameLength;
    transfer.blockData = const_cast<uint8_t*>(data != nullptr ? data : gEmpty);
    transfer.blockDataLength = length;
    transfer.lengthText = const_cast<uint8_t*>(lengthText != nullptr ? lengthText : gEmpty);
    transfer.lengthTextLength = static_cast<uint8_t>(lengthTextLength);
    h->BeginTransfer();
    const int result = targetDriven ? h->manager.MM_Download(&job) : h->manager.MS_Download(&job);
    return h->Finish(result, job);
  });
}

int32_t Program(kiv_manager* h, bool start, uint8_t station, uint8_t master, uint8_t* piResult) {
  return JobCall(h, [&]() -> int32_t {
    if (h == nullptr) return Invalid(h);
    JobData job(start ? kJobPiStart : kJobPiStop);
    job.stationAddress = station;
    job.masterAddress = master;
    const int result = start ? h->manager.PiStart(&job) : h->manager.PiStop(&job);
    if (piResult != nullptr) *piResult = job.data.program.piResult;
    return h->Finish(result, job);
  });
}

int32_t BytesRequest(kiv_manager* h, bool de2, uint8_t station, uint8_t master,
                     const uint8_t* parameters, uint32_t parameterLength, const uint8_t* data,
                     uint32_t dataLength, uint8_t* answer, uint32_t answerCapacity,
                     uint32_t* answerLength) {
  return JobCall(h, [&]() -> int32_t {
    if (answerLength != nullptr) *answerLength = 0;
    if (h == nullptr || (parameters == nullptr && parameterLength != 0) ||
        (data == nullptr && dataLength != 0) || (answer == nullptr && answerCapacity != 0) ||
        parameterLength > kByteFieldLimit || dataLength > kByteFieldLimit ||
        parameterLength + dataLength > kByteFieldLimit)
      return Invalid(h);
    std::vector<uint8_t> request(parameterLength + dataLength + 1);
    if (parameterLength != 0) std::memcpy(request.data(), parameters, parameterLength);
    if (dataLength != 0) std::memcpy(request.data() + parameterLength, data, dataLength);
    JobData job(de2 ? kJobDE2 : kJobUniversal);
    job.stationAddress = station;
    job.masterAddress = master;
    JobData::Bytes& bytes = job.data.bytes;
    bytes.requestBytes = request.data();
    bytes.requestByteCount = static_cast<uint8_t>(parameterLength + dataLength);
    // The leading 0x00 a DE2 request carries counts among its parameters.
    bytes.parameterLength = static_cast<uint16_t>(parameterLength + (de2 ? 1 : 0));
    bytes.dataLength = static_cast<uint16_t>(dataLength);
    const int result = de2 ? h->manager.DE2Function(&job) : h->manager.UniversalService(&job);
    if (bytes.answerBytes != nullptr) {
      if (answer != nullptr)
        std::memcpy(answer, bytes.answerBytes,
                    std::min<uint32_t>(answerCapacity, bytes.answerByteCount));
      if (answerLength != nullptr) *answerLength = bytes.answerByteCount;
    }
    bytes.requestBytes = nullptr;
    return h->Finish(result, job);
  });
}

}  // namespace

int32_t KIV_CALL kiv_read_vars(kiv_manager_t* manager, uint8_t station, uint8_t master,
                               const kiv_var_item_t* items, uint32_t count,
                               kiv_var_value_t* values) {
  return JobCall(manager, [&]() -> int32_t {
    if (manager == nullptr || items == nullptr || values == nullptr || count == 0 ||
        count >= 0xFFFFu)
      return Invalid(manager);
    std::memset(values, 0, sizeof(kiv_var_value_t) * count);
    std::vector<KivVarAdrBlock> addresses(count);
    for (uint32_t i = 0; i < count; ++i) {
      addresses[i].itemSpec = items[i].item_spec;
      addresses[i].addressLength = items[i].address_length;
      std::memcpy(addresses[i].address, items[i].address, sizeof addresses[i].address);
    }
    JobData job(kJobReadVar);
    job.stationAddress = station;
    job.masterAddress = master;
    job.data.readVar.varAddresses = addresses.data();
    job.data.readVar.varCount = count;
    const int result = manager->manager.ReadVar(&job);
    const KivVarValueBlock* read = job.data.readVar.varValues;
    if (result == kiv::kResultOk && read != nullptr) {
      for (uint32_t i = 0; i < count; ++i) {
        values[i].return_code = read[i].returnCode;
        values[i].transport_size = read[i].transportSize;
        values[i].length = read[i].length;
        values[i].byte_count = read[i].data != nullptr ? read[i].byteCount : 0;
        if (values[i].byte_count != 0)
          std::memcpy(values[i].data, read[i].data, values[i].byte_count);
      }
    }
    return manager->Finish(result, job);
  });
}

int32_t KIV_CALL kiv_write_vars(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                const kiv_var_item_t* items, const kiv_var_value_t* values,
                                uint32_t count, uint8_t* results, uint32_t* result_count) {
  return JobCall(manager, [&]() -> int32_t {
    if (result_count != nullptr) *result_count = 0;
    if (manager == nullptr || items == nullptr || values == nullptr || count == 0 ||
        count >= 0xFFFFu)
      return Invalid(manager);
    std::vector<KivVarAdrBlock> addresses(count);
    std::vector<KivVarValueBlock> blocks(count);
    for (uint32_t i = 0; i < count; ++i) {
      if (values[i].byte_count > 0xFFu) return Invalid(manager);
      addresses[i].itemSpec = items[i].item_spec;
      addresses[i].addressLength = items[i].address_length;
      std::memcpy(addresses[i].address, items[i].address, sizeof addresses[i].address);
      blocks[i].returnCode = values[i].return_code;
      blocks[i].transportSize = values[i].transport_size;
      blocks[i].length = values[i].length;
      blocks[i].data = const_cast<uint8_t*>(values[i].data);
      blocks[i].byteCount = static_cast<uint8_t>(values[i].byte_count);
    }
    JobData job(kJobWriteVar);
    job.stationAddress = station;
    job.masterAddress = master;
    job.data.writeVar.varAddresses = addresses.data();
    job.data.writeVar.varValues = blocks.data();
    job.data.writeVar.varCount = count;
    const int result = manager->manager.WriteVar(&job);
    const uint8_t* answers = job.data.writeVar.writeResults;
    if (answers != nullptr) {
      const uint32_t n = job.data.writeVar.writeResultCount;
      if (results != nullptr) std::memcpy(results, answers, std::min(n, count));
      if (result_count != nullptr) *result_count = n;
    }
    return manager->Finish(result, job);
  });
}

int32_t KIV_CALL kiv_upload(kiv_manager_t* manager, uint8_t station, uint8_t master,
                            const char* name, uint8_t** data, uint32_t* length) {
  return JobCall(manager, [&]() -> int32_t {
    if (data != nullptr) *data = nullptr;
    if (length != nullptr) *length = 0;
    if (manager == nullptr || name == nullptr || data == nullptr || length == nullptr)
      return Invalid(manager);
    JobData job(kJobUpload);
    job.stationAddress = station;
    job.masterAddress = master;
    JobData::Transfer& transfer = job.data.transfer;
    uint8_t* nameBytes = nullptr;
    uint8_t nameLength = 0;
    if (!BlockName(name, &nameBytes, &nameLength)) {
      manager->lastError = kiv::kErrBlockNameLength;
      return kiv::kResultFailed;
    }
    transfer.blockName = nameBytes;
    transfer.blockNameLength = nameLength;
    manager->BeginTransfer();
    int result = manager->manager.Upload(&job);
    if (result == kiv::kResultOk && transfer.blockDataLength == 0xFFFFFFFFu) {
      job.status = kiv::kErrNoBlock;
      result = kiv::kResultFailed;
    }
    if (result == kiv::kResultOk) {
      // The record's buffer was allocated with new[], as kiv_free releases it.
      uint8_t* bytes = transfer.blockData != nullptr ? transfer.blockData : new uint8_t[1];
      transfer.blockData = nullptr;
      *data = bytes;
      *length = transfer.blockDataLength;
    }
    return manager->Finish(result, job);
  });
}

int32_t KIV_CALL kiv_download_target(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                     const char* name, const uint8_t* data, uint32_t length,
                                     const uint8_t* length_text, uint32_t length_text_length) {
  return Download(manager, true, station, master, name, data, length, length_text,
                  length_text_length);
}

int32_t KIV_CALL kiv_download_master(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                     const char* name, const uint8_t* data, uint32_t length,
                                     const uint8_t* length_text, uint32_t length_text_length) {
  return Download(manager, false, station, master, name, data, length, length_text,
                  length_text_length);
}

int32_t KIV_CALL kiv_start(kiv_manager_t* manager, uint8_t station, uint8_t master,
                           uint8_t* pi_result) {
  return Program(manager, true, station, master, pi_result);
}

int32_t KIV_CALL kiv_stop(kiv_manager_t* manager, uint8_t station, uint8_t master,
                          uint8_t* pi_result) {
  return Program(manager, false, station, master, pi_result);
}

int32_t KIV_CALL kiv_universal(kiv_manager_t* manager, uint8_t station, uint8_t master,
                               const uint8_t* parameters, uint32_t parameter_length,
                               const uint8_t* data, uint32_t data_length, uint8_t* answer,
                               uint32_t answer_capacity, uint32_t* answer_length) {
  return BytesRequest(manager, false, station, master, parameters, parameter_length, data,
                      data_length, answer, answer_capacity, answer_length);
}

int32_t KIV_CALL kiv_de2(kiv_manager_t* manager, uint8_t station, uint8_t master,
                         const uint8_t* parameters, uint32_t parameter_length, const uint8_t* data,
                         uint32_t data_length, uint8_t* answer, uint32_t answer_capacity,
                         uint32_t* answer_length) {
  return BytesRequest(manager, true, station, master, parameters, parameter_length, data,
                      data_length, answer, answer_capacity, answer_length);
}

int32_t KIV_CALL kiv_associate(kiv_manager_t* manager, uint8_t station, uint8_t master,
                               kiv_association_t* setup) {
  return JobCall(manager, [&]() -> int32_t {
    if (manager == nullptr || setup == nullptr) return Invalid(manager);
    JobData job(kJobAssociation);
    job.stationAddress = station;
    job.masterAddress = master;
    JobData::Association& association = job.data.association;
    association.setupByte = setup->setup_byte;
    association.setupValue1 = setup->value1;
    association.setupValue2 = setup->value2;
    association.setupValue3 = setup->value3;
    const int result = manager->manager.EstablishAssociation(&job);
    if (result == kiv::kResultOk) {
      setup->setup_byte = association.setupByte;
      setup->value1 = association.setupValue1;
      setup->value2 = association.setupValue2;
      setup->value3 = association.setupValue3;
    }
    return manager->Finish(result, job);
  });
}

int32_t KIV_CALL kiv_fdl_status(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                uint8_t* status) {
  return JobCall(manager, [&]() -> int32_t {
    if (manager == nullptr || status == nullptr) return Invalid(manager);
    JobData job(kJobFdlStatus);
    job.stationAddress = station;
    job.masterAddress = master;
    const int result = manager->manager.FdlStatus(&job);
    *status = job.data.fdl.fdlStatus;
    return manager->Finish(result, job);
  });
}
