#include "UploadService.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ConfigData.h"
#include "KivErrors.h"
#include "TransferPhases.h"

namespace frame = kiv::frame;
namespace transfer = kiv::transfer;

namespace {

// Frame offsets of a segment answer: P[1], then the data field.
constexpr uint32_t kOffsetMoreData = frame::kOffsetResponseParameters + 1;
constexpr uint32_t kOffsetSegmentHeader = frame::kOffsetResponseParameters + 2;
constexpr uint32_t kSegmentHeader = 4;  // L and the data marker
constexpr uint32_t kOffsetSegmentBytes = kOffsetSegmentHeader + kSegmentHeader;

// Parameter bytes of a begin answer up to the upload identifier, and where
// the length text's count sits.
constexpr uint32_t kBeginParameters = 8;
constexpr uint32_t kLengthTextCount = 8;
constexpr uint32_t kOffsetLengthText = frame::kOffsetResponseParameters + kLengthTextCount;

// An announced length above this is not taken as the buffer's first size: the
// buffer grows to whatever really comes.
constexpr uint64_t kMaxAnnouncedLength = 99999999;

}  // namespace

CUploadService::CUploadService(SerialPort* port, JobData* job) : CService(port, job), job_(job) {}

CUploadService::~CUploadService() {
  DeleteTelegrams();
  FreeBuffer();
}

int CUploadService::Execute() {
  const int result = Guarded([this] { return Run(); });
  // Every exit but success leaves the buffer to nobody.
  if (result != 0) FreeBuffer();
  DeleteTelegrams();
  return result;
}

int CUploadService::Run() {
  if (job_ == nullptr || config_ == nullptr) return Fail(kiv::kErrInvalidArgument);
  config_->fileProgress.store(0);

  if (!NewTelegrams(begReq_, begRes_, endReq_, endRes_)) return Fail(kiv::kErrAllocation);

  const JobData::Transfer& t = job_->data.transfer;
  if (t.blockNameLength > transfer::kMaxBlockName) return Fail(kiv::kErrBlockNameLength);
  if (t.blockName == nullptr && t.blockNameLength > 0) return Fail(kiv::kErrInvalidArgument);

  try {
    if (!InitRequest(*begReq_, kiv::FcRule::kRequest, 1,
                     static_cast<uint16_t>(9 + t.blockNameLength), 0))
      return Fail(kiv::kErrBuildException);
    begReq_->nameLength = t.blockNameLength;
    begReq_->name = t.blockName;
    pduReference_ = begReq_->pduReference;
  } catch (...) {
    return Fail(kiv::kErrBuildException);
  }

  int result = Exchange(*begReq_, *begRes_, transfer::BeginPhase(kiv::kErrException),
                        kiv::answer::Of(kiv::answer::Function::kUploadBegin),
                        [this] { return TakeBeginAnswer(); });
  if (result != 0) return result;

  if ((result = AllocateBuffer()) != 0) return result;
  if ((result = RunSegments()) != 0) return result;
  if ((result = RunEnd()) != 0) return result;
  return Finish();
}

int CUploadService::TakeBeginAnswer() {
  CUploadBegRes& answer = *begRes_;
  if (const int refused =
          UsualEvaluation(answer, kiv::answer::Of(kiv::answer::Function::kUploadBegin)))
    return refused;
  // The layout check has found 8 parameters, or 9 + k with a length text.
  const uint8_t* p = answer.PayloadAt(frame::kOffsetResponseParameters, kBeginParameters);
  if (p == nullptr) return Fail(kiv::kErrParameterLength);
  answer.functionCode = p[0];
  answer.lengthTextFlag = p[2];
  std::memcpy(answer.uploadId, p + 4, sizeof answer.uploadId);
  std::memcpy(uploadId_, answer.uploadId, sizeof uploadId_);

  lengthAnnounced_ = false;
  announced_ = LengthText{};
  if (answer.parameterLength > kBeginParameters && answer.lengthTextFlag != 0) {
    const uint8_t* count = answer.PayloadAt(kOffsetLengthText, 1);
    if (count == nullptr) return Fail(kiv::kErrParameterLength);
    const uint32_t k = *count;
    // The text must not reach beyond the parameter field, nor the frame.
    const uint8_t* text = answer.PayloadAt(kOffsetLengthText + 1, k);
    if (kLengthTextCount + 1 + k > answer.parameterLength || text == nullptr)
      return Fail(kiv::kErrParameterLength);
    lengthAnnounced_ = true;
    announced_ = ParseLengthText(text, k);
  }
  return kiv::kAnswerAccepted;
}

// Skips leading white space, takes one optional sign and reads digits up to the first other
// character: " 0012" and "12x" both give 12. The number flag tells a text without digits from a
// real zero.
CUploadService::LengthText CUploadService::ParseLengthText(const uint8_t* text, uint32_t count) {
  LengthText out;
  uint32_t i = 0;
  while (i < count && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < count && (text[i] == '+' || text[i] == '-')) out.negative = text[i++] == '-';
  constexpr uint64_t kHeld = uint64_t{1} << 32;  // beyond any block
  for (; i < count && text[i] >= '0' && text[i] <= '9'; ++i) {
    out.number = true;
    // Holding the value at 2^32 keeps the next multiplication within 64 bits however many digits
    // follow, and the held value still exceeds any size the buffer can reach.
    out.value = std::min(out.value * 10 + static_cast<uint64_t>(text[i] - '0'), kHeld);
  }
  return out;
}

// A text without digits sets no expectation. "-0" counts as zero, while any other negative length
// never matches.
bool CUploadService::LengthAsAnnounced() const {
  if (!announced_.number) return true;
  return !(announced_.negative && announced_.value != 0) && announced_.value == received_;
}

int CUploadService::AllocateBuffer() {
  // An announced length starts the buffer when it can be trusted with one:
  // no digits give 0; a negative or huge number the growth step.
  const bool trusted = lengthAnnounced_ && !(announced_.negative && announced_.value != 0) &&
                       announced_.value <= kMaxAnnouncedLength;
  const uint32_t size =
      trusted ? static_cast<uint32_t>(announced_.value) : transfer::kUploadBufferStep;
  // For an announced length of 0 one byte is allocated but bufferSize_ becomes 0, so a segment
  // with bytes still takes the growth path in TakeSegment.
  buffer_ = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
  if (buffer_ == nullptr) return Fail(kiv::kErrAllocation);
  bufferSize_ = size;
  received_ = 0;
  lastSegment_ = false;
  return 0;
}

int CUploadService::RunSegments() {
  while (!lastSegment_) {
    if (TerminateRequested()) return 0;  // the end phase still runs

    if (!NewTelegrams(segReq_, segRes_)) return Fail(kiv::kErrAllocation);
    if (!InitRequest(*segReq_, kiv::FcRule::kSegment, 1, 8, 0)) return Fail(kiv::kErrException);
    segReq_->pduReference = pduReference_;
    std::memcpy(segReq_->uploadId, uploadId_, sizeof uploadId_);

    const int result = Exchange(*segReq_, *segRes_, transfer::SegmentPhase(),
                                kiv::answer::Of(kiv::answer::Function::kUploadSegment),
                                [this] { return TakeSegment(); });
    DeleteSegmentTelegrams();
    if (result == kiv::kExchangeTerminate) return 0;
    if (result == kiv::kExchangeRepeatsUsedUp)
      return TerminateRequested() ? 0 : Fail(kiv::kErrRequestRepeats);
    if (result != 0) return result;
  }
  return 0;
}

int CUploadService::TakeSegment() {
  CUploadSegRes& answer = *segRes_;
  if (const int refused =
          UsualEvaluation(answer, kiv::answer::Of(kiv::answer::Function::kUploadSegment)))
    return refused;
  // The layout check has found P[1], the marker 00 FB and exactly L bytes.
  const uint8_t* more = answer.PayloadAt(kOffsetMoreData, 1);
  const uint8_t* header = answer.PayloadAt(kOffsetSegmentHeader, kSegmentHeader);
  if (more == nullptr || header == nullptr) return Fail(kiv::kErrDataLength);
  answer.functionCode = CUploadSegReq::kFunctionCode;
  answer.moreData = *more;
  answer.segmentLength = static_cast<uint16_t>(header[0] << 8 | header[1]);
  answer.dataMarker = static_cast<uint16_t>(header[2] << 8 | header[3]);
  if (answer.dataMarker != CUploadSegRes::kDataMarker) return Fail(kiv::kErrDataMarker);

  // The segment's bytes must lie inside its data field and inside the frame.
  const uint32_t length = answer.segmentLength;
  if (uint32_t{answer.dataLength} < kSegmentHeader + length) return Fail(kiv::kErrItemLength);
  const uint8_t* bytes = answer.PayloadAt(kOffsetSegmentBytes, length);
  if (bytes == nullptr) return Fail(kiv::kErrItemLength);

  if (uint64_t{received_} + length > bufferSize_) {
    const uint64_t grown = uint64_t{bufferSize_} + transfer::kUploadBufferStep;
    if (grown > UINT32_MAX) return Fail(kiv::kErrAllocation);
    auto* larger = new (std::nothrow) uint8_t[grown];
    if (larger == nullptr) return Fail(kiv::kErrAllocation);
    if (received_ > 0) std::memcpy(larger, buffer_, received_);
    delete[] buffer_;
    buffer_ = larger;
    bufferSize_ = static_cast<uint32_t>(grown);
  }
  if (length > 0) std::memcpy(buffer_ + received_, bytes, length);
  received_ += length;
  PublishProgress();
  if (answer.moreData == 0) lastSegment_ = true;
  return kiv::kAnswerAccepted;
}

int CUploadService::RunEnd() {
  try {
    if (!InitRequest(*endReq_, kiv::FcRule::kSegment, 1, 8, 0))
      return Fail(kiv::kErrBuildException);
    endReq_->pduReference = pduReference_;
    std::memcpy(endReq_->uploadId, uploadId_, sizeof uploadId_);
  } catch (...) {
    return Fail(kiv::kErrBuildException);
  }
  const auto& layout = kiv::answer::Of(kiv::answer::Function::kUploadEnd);
  return Exchange(*endReq_, *endRes_, transfer::EndPhase(), layout,
                  [&] { return UsualEvaluation(*endRes_, layout); });
}

int CUploadService::Finish() {
  // Termination is judged before the length, since an upload cut short would otherwise be reported
  // as a length mismatch.
  if (ConsumeTerminate()) {
    FreeBuffer();
    lastError_ = kiv::kErrTerminated;
    return kiv::kResultTerminated;
  }
  if (!LengthAsAnnounced()) return Fail(kiv::kErrUploadLength);
  // Trims the spare room: 5000 bytes received without an announced length sit in a buffer of
  // 1024576, and the job's blockDataLength is taken from bufferSize_.
  if (bufferSize_ != received_) {
    // An empty block still gets a buffer of its own (the record owns one).
    auto* exact = new (std::nothrow) uint8_t[received_ == 0 ? 1 : received_];
    if (exact == nullptr) return Fail(kiv::kErrAllocation);
    if (received_ > 0) std::memcpy(exact, buffer_, received_);
    delete[] buffer_;
    buffer_ = exact;
    bufferSize_ = received_;
  }
  // Size and fill count are equal by now, so this publishes 100, for an empty block as well.
  PublishProgress();
  // A record used before holds the buffer of its earlier upload.
  uint8_t* previous = job_->data.transfer.blockData;
  job_->data.transfer.blockData = buffer_;
  job_->data.transfer.blockDataLength = bufferSize_;
  if (previous != buffer_) delete[] previous;
  // The record owns the buffer from here on; clearing the pointer keeps the destructor from
  // releasing it.
  buffer_ = nullptr;
  bufferSize_ = 0;
  return 0;
}

void CUploadService::PublishProgress() {
  // Measured against the buffer size, not the block's length: 512288 bytes in a first buffer of
  // 1024576 give 50, and the value drops when the buffer grows.
  config_->fileProgress.store(transfer::Percent(received_, bufferSize_));
}

// Clearing the pointer makes repeated calls harmless: after a failure both Execute and the
// destructor come here.
void CUploadService::FreeBuffer() {
  delete[] buffer_;
  buffer_ = nullptr;
  bufferSize_ = 0;
}

void CUploadService::DeleteSegmentTelegrams() {
  DeleteAll(segReq_, segRes_);
}

void CUploadService::DeleteTelegrams() {
  DeleteAll(segReq_, segRes_, begReq_, begRes_, endReq_, endRes_);
}
