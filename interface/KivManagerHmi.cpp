// CKivManager: the HMI calls, which build their own job and return the result
// class and code packed into one word.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "File.h"
#include "KivManager.h"
#include "KivManagerInternal.h"

namespace {

using kiv::manager::kUnset8;
// Names longer than this cannot be told in blockNameLength.
constexpr size_t kNameLengthLimit = 255;

// Fills addresses and block name; false for a name too long for the record.
bool FillTransfer(JobData* job, uint8_t station, uint8_t master, const char* name) {
  job->stationAddress = station;
  job->masterAddress = master;
  const size_t length = std::strlen(name);
  // The test comes before the narrowing cast below: 255 characters still fit the one-byte length,
  // while 256 would be stored as 0.
  if (length > kNameLengthLimit) return false;
  // Only the pointer is stored, so the caller's string must stay valid until the job has left the
  // worker's hands; the HMI calls ensure this by blocking in SubmitAndWait.
  job->data.transfer.blockName = reinterpret_cast<uint8_t*>(const_cast<char*>(name));
  job->data.transfer.blockNameLength = static_cast<uint8_t>(length);
  return true;
}

}  // namespace

// Puts the code in the low half of the word through the job's status, with the failed class in the
// high half: class 1 with code 769 gives 0x00010301. lastError_ is not touched, so the returned
// word is the only report of a refusal.
uint32_t CKivManager::Refuse(JobData* job, uint32_t code) {
  job->status = code;
  return PackErrors(kiv::kResultFailed, job);
}

// On a refusal before the job is queued, both outputs keep their old values. Once it has been
// queued, *bufferLength is written and *buffer is either null or an array the host must release
// with KivFreeBuffer, even when the result is a failure.
uint32_t CKivManager::HMI_Buffer_Upload(uint8_t station, uint8_t master, uint8_t** buffer,
                                        uint32_t* bufferLength, const char* name) {
  const CallScope call(*this);  // the destructor waits for the whole call
  try {
    JobData job(kJobUpload);
    if (config_ != nullptr) config_->fileProgress = 0;
    // SubmitAndWait is called directly, without the record checks of SubmitRecord, so the
    // arguments have to be tested here.
    if (station == kUnset8 || master == kUnset8 || buffer == nullptr || bufferLength == nullptr ||
        name == nullptr)
      return Refuse(&job, kiv::kErrInvalidArgument);
    // An early answer only, as no lock is held: if the line closes after this test, the wait drops
    // the unstarted job and reports the same code.
    if (!connected_) return Refuse(&job, kiv::kErrNotConnected);
    if (!FillTransfer(&job, station, master, name)) return Refuse(&job, kiv::kErrBlockNameLength);

    int result = SubmitAndWait(&job);
    JobData::Transfer& block = job.data.transfer;
    *bufferLength = block.blockDataLength;
    *buffer = nullptr;
    if (result != kiv::kResultRefused) {
      // A length of all ones means that no block arrived. The class and status of the finished job
      // are then replaced, whatever they were, while *bufferLength keeps the all-ones value.
      if (block.blockDataLength == 0xFFFFFFFFu) {
        job.status = kiv::kErrNoBlock;
        result = kiv::kResultFailed;
      } else {
        // The block's buffer changes hands: it was allocated with new[], as
        // KivFreeBuffer releases it.
        uint8_t* bytes = block.blockData != nullptr ? block.blockData : new uint8_t[1];
        block.blockData = nullptr;
        *buffer = bytes;
      }
    }
    return PackErrors(result, &job);
  } catch (...) {  // a failed allocation among them
    // The job was declared inside the try block and is already gone here, so there is no record to
    // pack and the code goes to lastError_ instead.
    lastError_ = kiv::kErrException;
  }
  return kiv::kResultFailed;  // plain, not packed
}

uint32_t CKivManager::HMI_Buffer_Download(uint8_t station, uint8_t master, const uint8_t* buffer,
                                          uint32_t bufferLength, const char* name) {
  const CallScope call(*this);  // the destructor waits for the whole call
  // The job lives on this call's stack: building it allocates nothing.
  JobData job(downloadType_ != 0 ? kJobMSDownload : kJobMMDownload);
  // The job is declared before the try block so that the handler can still pack its code through
  // it.
  try {
    if (config_ != nullptr) config_->fileProgress = 0;
    if (station == kUnset8 || master == kUnset8 || buffer == nullptr || name == nullptr)
      return Refuse(&job, kiv::kErrInvalidArgument);
    // The largest length accepted is 99999998; zero passes as long as the buffer pointer is not
    // null.
    if (bufferLength >= kiv::manager::kHmiDownloadLimit)
      return Refuse(&job, kiv::kErrDownloadLength);
    if (!connected_) return Refuse(&job, kiv::kErrNotConnected);
    if (!FillTransfer(&job, station, master, name)) return Refuse(&job, kiv::kErrBlockNameLength);

    uint8_t lengthText[kiv::manager::kLengthTextSize];
    // A length of 1234 becomes 0x00 followed by the digits 000000001234. The record only points at
    // this array, which therefore has to outlive the wait below.
    kiv::manager::BuildHmiLengthText(bufferLength, lengthText);
    job.data.transfer.lengthText = lengthText;
    job.data.transfer.lengthTextLength = kiv::manager::kLengthTextSize;
    job.data.transfer.blockData = const_cast<uint8_t*>(buffer);  // only read
    job.data.transfer.blockDataLength = bufferLength;
    const int result = SubmitAndWait(&job);
    return PackErrors(result, &job);
  } catch (...) {
    return Refuse(&job, kiv::kErrException);
  }
}

uint32_t CKivManager::HMI_File_Upload(uint8_t station, uint8_t master, const char* filePath,
                                      const char* name) {
  const CallScope call(*this);  // the destructor waits for the whole call
  try {
    JobData job(kJobUpload);
    if (config_ != nullptr) config_->fileProgress = 0;
    if (filePath == nullptr || name == nullptr) return Refuse(&job, kiv::kErrInvalidArgument);
    if (!connected_) return Refuse(&job, kiv::kErrNotConnected);
    if (!FillTransfer(&job, station, master, name)) return Refuse(&job, kiv::kErrBlockNameLength);

    const int result = SubmitAndWait(&job);
    // Returning here keeps an existing file at filePath intact, since WriteWholeFile would replace
    // it.
    if (result != kiv::kResultOk) return PackErrors(result, &job);
    const JobData::Transfer& block = job.data.transfer;
    // Unlike HMI_Buffer_Upload, a missing block is no error here: it produces an empty file and an
    // OK result.
    const uint32_t length = block.blockDataLength == 0xFFFFFFFFu ? 0 : block.blockDataLength;
    const kiv::platform::SystemError error =
        kiv::manager::WriteWholeFile(filePath, block.blockData, length);
    if (error != 0) {
      job.status = error;
      return PackErrors(kiv::kResultSystem, &job);
    }
    return PackErrors(kiv::kResultOk, &job);
  } catch (...) {  // a failed allocation among them
    lastError_ = kiv::kErrException;
  }
  return kiv::kResultFailed;  // plain, not packed
}

// The file is read completely and closed before the job is queued, so a file error never reaches
// the line and the file is not held open during the transfer.
uint32_t CKivManager::HMI_File_Download(uint8_t station, uint8_t master, const char* filePath,
                                        const char* name) {
  const CallScope call(*this);  // the destructor waits for the whole call
  JobData job(downloadType_ != 0 ? kJobMSDownload : kJobMMDownload);
  try {
    if (config_ != nullptr) config_->fileProgress = 0;
    if (filePath == nullptr || name == nullptr) return Refuse(&job, kiv::kErrInvalidArgument);
    if (!connected_) return Refuse(&job, kiv::kErrNotConnected);
    if (!FillTransfer(&job, station, master, name)) return Refuse(&job, kiv::kErrBlockNameLength);

    kiv::platform::SystemError error = 0;
    std::unique_ptr<kiv::platform::File> file(kiv::platform::File::OpenExisting(filePath, &error));
    if (!file) {
      // An open that fails without a code is reported as file not found, so that the system class
      // does not come with status 0.
      job.status = error != 0 ? error : kiv::platform::FileNotFoundError();
      return PackErrors(kiv::kResultSystem, &job);
    }
    uint64_t wholeSize = 0;
    error = file->Size(&wholeSize);
    if (error != 0) {
      job.status = error;
      return PackErrors(kiv::kResultSystem, &job);
    }
    // The whole size decides: its low 32 bits may look small.
    if (wholeSize >= kiv::manager::kHmiDownloadLimit) return Refuse(&job, kiv::kErrDownloadLength);
    // The cast loses nothing after the limit test: a file of 4294967306 bytes, whose low 32 bits
    // read 10, was refused above.
    const auto size = static_cast<uint32_t>(wholeSize);

    std::vector<uint8_t> contents;
    try {
      // An empty file still gets one byte of storage, because data() of an empty vector may be
      // null; the size sent stays 0.
      contents.resize(size == 0 ? 1 : size);
    } catch (const std::bad_alloc&) {
      // Caught here to report the allocation code; the outer handler would turn it into the
      // general exception code.
      return Refuse(&job, kiv::kErrAllocation);
    }
    uint8_t lengthText[kiv::manager::kLengthTextSize];
    kiv::manager::BuildHmiLengthText(size, lengthText);
    job.data.transfer.lengthText = lengthText;
    job.data.transfer.lengthTextLength = kiv::manager::kLengthTextSize;

    uint32_t got = 0;
    error = file->Read(contents.data(), size, &got);
    // A file that shrank after Size was called can end the read early without an error, and the
    // remaining bytes must not be sent as contents.
    if (error == 0 && got != size) error = kiv::manager::ShortTransferError();
    const kiv::platform::SystemError closed = file->Close();
    file.reset();
    // The first failure wins: a close error is reported only if the read succeeded.
    if (error == 0) error = closed;
    if (error != 0) {
      job.status = error;
      return PackErrors(kiv::kResultSystem, &job);
    }
    job.data.transfer.blockData = contents.data();
    job.data.transfer.blockDataLength = size;
    const int result = SubmitAndWait(&job);
    return PackErrors(result, &job);
  } catch (...) {
    return Refuse(&job, kiv::kErrException);
  }
}

uint32_t CKivManager::HMI_Ping(uint8_t station, uint8_t master) {
  const CallScope call(*this);  // the destructor waits for the whole call
  JobData job(kJobFdlStatus);
  try {
    if (!connected_) return Refuse(&job, kiv::kErrNotConnected);
    job.stationAddress = station;
    job.masterAddress = master;
    // The bare result class is returned, not a packed word: a failed ping gives 1, whereas the
    // refusals above carry the class in the high half.
    return static_cast<uint32_t>(SubmitAndWait(&job));
  } catch (...) {
    return Refuse(&job, kiv::kErrException);
  }
}
