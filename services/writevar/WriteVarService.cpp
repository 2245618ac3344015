#include "WriteVarService.h"

#include <cstring>
#include <new>

#include "KivErrors.h"
#include "VarChunk.h"

namespace frame = kiv::frame;

namespace {

// Each value of a request: returnCode, transportSize, length (2 bytes).
constexpr uint32_t kValueHeader = 4;

// Bytes the values take in a request's data section.
uint32_t DataLength(const KivVarValueBlock* values, uint32_t count) {
  // Values of 4 and 1 bytes take (4 + 4) + (4 + 1) = 13 bytes; no fill byte is counted because
  // Send writes none.
  uint32_t length = 0;
  for (uint32_t i = 0; i < count; ++i) length += kValueHeader + values[i].byteCount;
  return length;
}

}  // namespace

CWriteVarService::CWriteVarService(SerialPort* port, JobData* job)
    : CService(port, job), job_(job) {
  // With a null job the arrays stay null and the count 0, and CheckInput refuses the job before
  // job_ is used.
  if (job != nullptr) {
    addresses_ = job->data.writeVar.varAddresses;
    values_ = job->data.writeVar.varValues;
    count_ = job->data.writeVar.varCount;
  }
}

CWriteVarService::~CWriteVarService() {
  try {
    // A chunk that failed leaves its telegrams and results to be released here; results_ is left
    // alone because that buffer belongs to the record.
    DeleteTelegrams();
    delete[] chunkResults_;
    chunkResults_ = nullptr;
  } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor drops what it cannot release
  }
}

int CWriteVarService::Execute() {
  return Guarded([this] { return Run(); });
}

int CWriteVarService::Run() {
  if (const uint32_t code = CheckInput()) return Fail(code);
  const uint32_t chunks = kiv::vars::ChunkCount(count_);
  for (uint32_t j = 0; j < chunks; ++j) {
    // With ten items per request, 23 variables give chunks starting at 0, 10 and 20 that hold 10,
    // 10 and 3 items.
    const int result =
        WriteChunk(j * kiv::vars::kItemsPerRequest, kiv::vars::ChunkItems(count_, j));
    if (result != 0) return result;
  }
  // A job without variables leaves the record without results.
  if (chunks == 0) HandOver(nullptr, 0);
  return 0;
}

// Goes through the chunks before the first one is sent, so an oversized request or absent value
// bytes late in the job are refused while the station is still unchanged.
uint32_t CWriteVarService::CheckInput() const {
  if (job_ == nullptr) return kiv::kErrInvalidArgument;
  // An empty job passes even with null arrays, so this test must precede the pointer test.
  if (count_ == 0) return kiv::kErrNone;
  if (addresses_ == nullptr || values_ == nullptr) return kiv::kErrInvalidArgument;
  const uint32_t chunks = kiv::vars::ChunkCount(count_);
  for (uint32_t j = 0; j < chunks; ++j) {
    const uint32_t first = j * kiv::vars::kItemsPerRequest;
    const uint32_t items = kiv::vars::ChunkItems(count_, j);
    for (uint32_t i = first; i < first + items; ++i) {
      if (values_[i].data == nullptr && values_[i].byteCount > 0) return kiv::kErrInvalidArgument;
    }
    const uint32_t dataLength = DataLength(values_ + first, items);
    // A chunk with unfit address lengths fails with its own code when its turn
    // comes; the request's size counts only with a valid length.
    const uint8_t addressLength = addresses_[first].addressLength;
    if (addressLength != 8 && addressLength != 10) continue;
    const uint32_t parameterLength = kiv::vars::ParameterLength(items, addressLength);
    if (frame::kFrameOverhead + parameterLength + dataLength > frame::kMaxFrameLength)
      return kiv::kErrInvalidArgument;
  }
  return kiv::kErrNone;
}

int CWriteVarService::WriteChunk(uint32_t first, uint32_t items) {
  chunkAddresses_ = addresses_ + first;
  chunkValues_ = values_ + first;

  if (!NewTelegrams(request_, response_)) return Fail(kiv::kErrAllocation);

  uint8_t addressLength = 0;
  if (const uint32_t code = kiv::vars::CheckAddressLengths(chunkAddresses_, items, &addressLength))
    return Fail(code);
  try {
    const uint32_t dataLength = DataLength(chunkValues_, items);
    const uint32_t parameterLength = kiv::vars::ParameterLength(items, addressLength);
    if (!InitRequest(*request_, kiv::FcRule::kRequest, 1, static_cast<uint16_t>(parameterLength),
                     static_cast<uint16_t>(dataLength)))
      return Fail(kiv::kErrInvalidArgument);
    request_->functionCode = CWriteVarReq::kFunctionCode;
    request_->itemCount = static_cast<uint8_t>(items);
    request_->addressLength = addressLength;
    request_->addresses = chunkAddresses_;
    request_->values = chunkValues_;
  } catch (...) {
    return Fail(kiv::kErrBuildException);
  }

  const auto& layout = kiv::answer::Of(kiv::answer::Function::kWriteVar);
  const int result = RunRequestCycle(*request_, *response_, layout, [&] {
    if (const int refused = UsualEvaluation(*response_, layout, items)) return refused;
    return TakeAnswer(items);
  });
  if (result != 0) return result;

  if (const int accumulated = Accumulate()) return accumulated;
  DeleteTelegrams();
  return 0;
}

int CWriteVarService::TakeAnswer(uint32_t items) {
  CWriteVarRes& answer = *response_;
  const uint8_t* data = nullptr;
  if (const uint32_t code = kiv::vars::TakeAnswerHeader(answer, items, &answer.functionCode,
                                                        &answer.itemCount, &data))
    return Fail(code);
  // The old copy is dropped and its pointer cleared first, so a failed allocation or an answer
  // without data leaves no stale results behind.
  delete[] chunkResults_;
  chunkResults_ = nullptr;
  chunkResultLength_ = 0;
  if (answer.dataLength > 0) {
    chunkResults_ = new (std::nothrow) uint8_t[answer.dataLength];
    if (chunkResults_ == nullptr) return Fail(kiv::kErrAllocation);
    std::memcpy(chunkResults_, data, answer.dataLength);
    chunkResultLength_ = answer.dataLength;
  }
  return kiv::kAnswerAccepted;
}

int CWriteVarService::Accumulate() {
  // The sum is kept in 32 bits for the check: 65530 collected bytes plus 10 give 65540, which cast
  // to 16 bits would become 4.
  const uint32_t total = uint32_t{resultLength_} + chunkResultLength_;
  // writeResultCount has 16 bits: answers beyond them cannot be handed back.
  if (total > UINT16_MAX) return Fail(kiv::kErrInvalidArgument);
  uint8_t* merged = nullptr;
  if (total > 0) {
    // Joining into a new buffer leaves the record's earlier results in place when the allocation
    // fails.
    merged = new (std::nothrow) uint8_t[total];
    if (merged == nullptr) return Fail(kiv::kErrAllocation);
    if (resultLength_ > 0) std::memcpy(merged, results_, resultLength_);
    if (chunkResultLength_ > 0)
      std::memcpy(merged + resultLength_, chunkResults_, chunkResultLength_);
  }
  // HandOver releases the buffer results_ pointed to, so the copying has to be finished by now. On
  // the first chunk resultLength_ is 0, so results of an earlier job are replaced and not
  // extended.
  HandOver(merged, static_cast<uint16_t>(total));
  delete[] chunkResults_;
  chunkResults_ = nullptr;
  chunkResultLength_ = 0;
  return 0;
}

void CWriteVarService::HandOver(uint8_t* buffer, uint16_t length) {
  // The record points to the new buffer before the old one goes: the old one
  // is the previous chunk's, or the record's results of an earlier job.
  uint8_t* previous = job_->data.writeVar.writeResults;
  job_->data.writeVar.writeResults = buffer;
  job_->data.writeVar.writeResultCount = length;
  results_ = buffer;
  resultLength_ = length;
  if (previous != buffer) delete[] previous;
}

void CWriteVarService::DeleteTelegrams() {
  DeleteAll(request_, response_);
}
