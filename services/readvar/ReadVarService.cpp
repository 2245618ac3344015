#include "ReadVarService.h"

#include "VarValueArray.h"

#include <cstring>
#include <new>

#include "KivErrors.h"
#include "VarChunk.h"

namespace {

// Each item of an answer: return code, transport size, length (2 bytes).
constexpr uint32_t kItemHeader = 4;
constexpr uint8_t kTransportSizeBits = 4;

}  // namespace

CReadVarService::CReadVarService(SerialPort* port, JobData* job) : CService(port, job), job_(job) {
  if (job != nullptr) {
    addresses_ = job->data.readVar.varAddresses;
    count_ = job->data.readVar.varCount;
  }
}

// results_ belongs to this object only until Run hands it over; after that, deleting it here would
// free the job's values.
CReadVarService::~CReadVarService() {
  try {
    DeleteTelegrams();
    ReleaseValues(chunkValues_, chunkValueCount_);
    chunkValues_ = nullptr;
    if (!handedOver_) kiv::DeleteValueArray(results_);
    results_ = nullptr;
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor drops what it cannot release
  }
}

// For transport size 4 the length counts bits and is rounded up: 9 bits take 2 bytes, 0 bits take
// none. Other sizes give the length in bytes.
uint32_t CReadVarService::ByteCount(uint8_t transportSize, uint16_t length) {
  if (transportSize == kTransportSizeBits) return (uint32_t{length} + 7) / 8;
  return length;
}

int CReadVarService::Execute() {
  return Guarded([this] { return Run(); });
}

// A count of 0 is accepted without addresses. With 10 items per request, 23 variables are read
// from index 0, 10 and 20, the last request carrying 3.
int CReadVarService::Run() {
  if (job_ == nullptr || (count_ > 0 && addresses_ == nullptr))
    return Fail(kiv::kErrInvalidArgument);
  // Every block starts empty: returnCode, transportSize, length 0, data null.
  results_ = kiv::NewValueArray(count_);
  if (results_ == nullptr) return Fail(kiv::kErrAllocation);

  const uint32_t chunks = kiv::vars::ChunkCount(count_);
  for (uint32_t j = 0; j < chunks; ++j) {
    const int result = ReadChunk(j * kiv::vars::kItemsPerRequest, kiv::vars::ChunkItems(count_, j));
    if (result != 0) return result;
  }

  // The record owns what it holds from an earlier read of the same record.
  KivVarValueBlock* previous = job_->data.readVar.varValues;
  // The record gets the new array and the ownership flag is set before the old array is freed, so
  // the record does not point at freed values.
  job_->data.readVar.varValues = results_;
  handedOver_ = true;
  kiv::DeleteValueArray(previous);
  return 0;
}

int CReadVarService::ReadChunk(uint32_t first, uint32_t items) {
  chunkAddresses_ = addresses_ + first;
  chunkValues_ = new (std::nothrow) KivVarValueBlock[items];
  if (chunkValues_ == nullptr) return Fail(kiv::kErrAllocation);
  chunkValueCount_ = items;

  if (!NewTelegrams(request_, response_)) return Fail(kiv::kErrAllocation);

  uint8_t addressLength = 0;
  if (const uint32_t code = kiv::vars::CheckAddressLengths(chunkAddresses_, items, &addressLength))
    return Fail(code);
  try {
    const auto parameterLength =
        static_cast<uint16_t>(kiv::vars::ParameterLength(items, addressLength));
    // At most 10 items of 12 bytes: the frame always fits.
    if (!InitRequest(*request_, kiv::FcRule::kRequest, 1, parameterLength, 0))
      return Fail(kiv::kErrInvalidArgument);
    request_->functionCode = CReadVarReq::kFunctionCode;
    request_->itemCount = static_cast<uint8_t>(items);
    request_->addressLength = addressLength;
    request_->addresses = chunkAddresses_;
  } catch (...) {
    return Fail(kiv::kErrBuildException);
  }

  const auto& layout = kiv::answer::Of(kiv::answer::Function::kReadVar);
  const int result = RunRequestCycle(*request_, *response_, layout, [&] {
    if (const int refused = UsualEvaluation(*response_, layout, items)) return refused;
    return TakeItems(items);
  });
  if (result != 0) return result;

  // The chunk's blocks move into the results, value buffers with them.
  for (uint32_t i = 0; i < items; ++i) results_[first + i] = chunkValues_[i];
  delete[] chunkValues_;
  chunkValues_ = nullptr;
  chunkValueCount_ = 0;
  DeleteTelegrams();
  return 0;
}

int CReadVarService::TakeItems(uint32_t items) {
  CReadVarRes& answer = *response_;
  const uint8_t* data = nullptr;
  if (const uint32_t code = kiv::vars::TakeAnswerHeader(answer, items, &answer.functionCode,
                                                        &answer.itemCount, &data))
    return Fail(code);
  const uint32_t size = answer.dataLength;

  try {
    uint32_t at = 0;
    for (uint32_t i = 0; i < items; ++i) {
      // The layout check has found every item inside the data section; the
      // bounds are kept all the same, so that nothing behind it is read.
      if (size - at < kItemHeader) return Fail(kiv::kErrItemLength);
      KivVarValueBlock& value = chunkValues_[i];
      value.returnCode = data[at];
      value.transportSize = data[at + 1];
      value.length = static_cast<uint16_t>((data[at + 2] << 8) | data[at + 3]);
      at += kItemHeader;
      const uint32_t count = ByteCount(value.transportSize, value.length);
      if (count > size - at || count > UINT8_MAX) return Fail(kiv::kErrItemLength);
      if (count > 0) {
        value.data = new (std::nothrow) uint8_t[count];
        if (value.data == nullptr) return Fail(kiv::kErrAllocation);
        std::memcpy(value.data, data + at, count);
        value.byteCount = static_cast<uint8_t>(count);
      }
      at += count;
    }
  } catch (...) {
    return Fail(kiv::kErrItemException);
  }
  return kiv::kAnswerAccepted;
}

void CReadVarService::DeleteTelegrams() {
  DeleteAll(request_, response_);
}

// Frees the value buffers before the array that points to them. count must be the array's own item
// count; a null array, as left after a completed chunk, is skipped.
void CReadVarService::ReleaseValues(KivVarValueBlock* values, uint32_t count) {
  if (values == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    delete[] values[i].data;
    values[i].data = nullptr;
  }
  delete[] values;
}
