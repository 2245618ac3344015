// CKivManager: block transfers between a station and a file on the PC.
#include <cstdint>
#include <memory>
#include <vector>

#include "File.h"
#include "KivManager.h"
#include "KivManagerInternal.h"

namespace {

using kiv::manager::kUnset8;

// 0xFF in an address or in the name length means not set, so a 254-byte name passes and a 255-byte
// one is refused. A length of 0 passes.
bool FileRecordSet(const JobData* data) {
  return data != nullptr && data->data.file.fileName != nullptr &&
         data->data.file.blockName != nullptr && data->data.file.blockNameLength != kUnset8 &&
         data->stationAddress != kUnset8 && data->masterAddress != kUnset8;
}

void FillTransferHead(JobData* job, const JobData* host) {
  job->stationAddress = host->stationAddress;
  job->masterAddress = host->masterAddress;
  job->data.transfer.blockName = host->data.file.blockName;
  job->data.transfer.blockNameLength = host->data.file.blockNameLength;
}

// FinishJob clears the status of a refused job, whose detail is then in errorClass and errorCode,
// so all three fields are copied.
void CopyFailure(JobData* host, const JobData* job) {
  host->status = job->status;
  host->errorClass = job->errorClass;
  host->errorCode = job->errorCode;
}

}  // namespace

namespace kiv::manager {

// The first error wins: if 300 of 500 bytes were written without a code, ShortTransferError is
// returned, the flush is skipped and the result of Close is ignored.
kiv::platform::SystemError WriteWholeFile(const char* path, const uint8_t* bytes, uint32_t length) {
  kiv::platform::SystemError error = 0;
  std::unique_ptr<kiv::platform::File> file(kiv::platform::File::CreateReplacing(path, &error));
  if (!file) return error != 0 ? error : ShortTransferError();
  uint32_t written = 0;
  error = file->Write(bytes, length, &written);
  if (error == 0 && written != length) error = ShortTransferError();
  if (error == 0) error = file->Flush();
  const kiv::platform::SystemError closed = file->Close();
  return error != 0 ? error : closed;
}

}  // namespace kiv::manager

int CKivManager::File_Upload(JobData* data) {
  const CallScope call(*this);  // the destructor waits for the whole call
  return kiv::manager::Guarded(&lastError_, [&]() -> int {
    if (!FileRecordSet(data)) {
      lastError_ = kiv::kErrInvalidArgument;
      return kiv::kResultFailed;
    }
    // SubmitAndWait does not look at connected_, so the line is tested here.
    if (!connected_) {
      lastError_ = kiv::kErrNotConnected;
      return kiv::kResultFailed;
    }
    auto job = std::make_unique<JobData>(kJobUpload);
    FillTransferHead(job.get(), data);
    const int result = SubmitAndWait(job.get());
    if (result != kiv::kResultOk) {
      CopyFailure(data, job.get());
      return result;
    }
    const JobData::Transfer& block = job->data.transfer;
    // 0xFFFFFFFF is the unset length; it is taken as 0 and yields an empty file.
    const uint32_t length = block.blockDataLength == 0xFFFFFFFFu ? 0 : block.blockDataLength;
    const kiv::platform::SystemError error =
        kiv::manager::WriteWholeFile(data->data.file.fileName, block.blockData, length);
    if (error != 0) {
      lastError_ = error;
      return kiv::kResultSystem;
    }
    return kiv::kResultOk;
  });
}

int CKivManager::File_MM_Download(JobData* data) {
  return Common_File_Download(data);
}

int CKivManager::File_MS_Download(JobData* data) {
  return Common_File_Download(data);
}

// Who drives the transfer follows from data->jobType, not from which of the two public methods was
// called.
int CKivManager::Common_File_Download(JobData* data) {
  const CallScope call(*this);  // the destructor waits for the whole call
  return kiv::manager::Guarded(&lastError_, [&]() -> int {
    if (!FileRecordSet(data)) {
      lastError_ = kiv::kErrInvalidArgument;
      return kiv::kResultFailed;
    }
    if (!connected_) {
      lastError_ = kiv::kErrNotConnected;
      return kiv::kResultFailed;
    }
    const uint8_t hostType = data->jobType;
    const bool targetDriven = hostType == kJobFileMMDownloadText || hostType == kJobFileMMDownload;
    const bool withLengthText =
        hostType == kJobFileMMDownloadText || hostType == kJobFileMSDownloadText;
    auto job = std::make_unique<JobData>(targetDriven ? kJobMMDownload : kJobMSDownload);
    FillTransferHead(job.get(), data);

    kiv::platform::SystemError error = 0;
    std::unique_ptr<kiv::platform::File> file(
        kiv::platform::File::OpenExisting(data->data.file.fileName, &error));
    if (!file) {
      lastError_ = error != 0 ? error : kiv::platform::FileNotFoundError();
      return kiv::kResultSystem;
    }
    uint64_t wholeSize = 0;
    error = file->Size(&wholeSize);
    // A block length carries 32 bits: a larger file would go out cut short.
    if (error == 0 && wholeSize > UINT32_MAX) error = kiv::platform::File::TooLargeError();
    if (error != 0) {
      lastError_ = error;
      return kiv::kResultSystem;
    }
    const auto size = static_cast<uint32_t>(wholeSize);
    // Seven digits is all the length text can carry.
    if (withLengthText && size >= kiv::manager::kFileLengthTextLimit) {
      lastError_ = kiv::kErrDownloadLength;
      return kiv::kResultFailed;
    }
    std::vector<uint8_t> contents;
    try {
      contents.resize(size == 0 ? 1 : size);  // a non-null block also when the file is empty
    } catch (const std::bad_alloc&) {
      lastError_ = kiv::kErrAllocation;
      return kiv::kResultFailed;
    }
    // Declared outside the branch because the job only points at it and it must live until
    // SubmitAndWait returns. A size of 1234 gives 0x00, "001234" and six 0x00.
    uint8_t lengthText[kiv::manager::kLengthTextSize] = {};
    if (withLengthText) {
      kiv::manager::BuildFileLengthText(size, lengthText);
      job->data.transfer.lengthText = lengthText;
      job->data.transfer.lengthTextLength = kiv::manager::kLengthTextSize;
    }
    uint32_t got = 0;
    error = file->Read(contents.data(), size, &got);
    // Catches a file that shrank after its size was read, when the length text and block length
    // would no longer match the data.
    if (error == 0 && got != size) error = kiv::manager::ShortTransferError();
    const kiv::platform::SystemError closed = file->Close();
    // Released before the transfer, so that the file is not held open while the job runs.
    file.reset();
    if (error == 0) error = closed;
    if (error != 0) {
      lastError_ = error;
      return kiv::kResultSystem;
    }
    job->data.transfer.blockData = contents.data();
    job->data.transfer.blockDataLength = size;

    const int result = SubmitAndWait(job.get());
    if (result != kiv::kResultOk) CopyFailure(data, job.get());
    return result;
  });
}
