// The C interface: block transfers between a station and a file.
#include <cstdint>

#include "KivCInternal.h"
#include "KivManager.h"
#include "kiv_c.h"

using namespace kiv::capi;  // NOLINT(google-build-using-namespace): the interface's own helpers

namespace {

// Moves blocks between a station and a file on the host. Both public download calls end up here
// and differ only in targetDriven, while the upload fills its own record along the same path. Each
// transfer runs inside JobCall: arguments and block name are checked first, then BeginTransfer is
// called, the manager runs the job, and Finish turns its result and the job record into the return
// value.
int32_t FileDownload(kiv_manager* h, bool targetDriven, uint8_t station, uint8_t master,
                     const char* name, const char* path, int32_t withLengthText) {
  return JobCall(h, [&]() -> int32_t {
    // Invalid accepts a null handle too: it then records nothing and just returns the failed
    // class.
    if (h == nullptr || name == nullptr || path == nullptr) return Invalid(h);
    const bool text = withLengthText != 0;
    // The job kind chosen here has to match the manager method chosen by the same flag below.
    JobData job(targetDriven ? (text ? kJobFileMMDownloadText : kJobFileMMDownload)
                             : (text ? kJobFileMSDownloadText : kJobFileMSDownload));
    job.stationAddress = station;
    job.masterAddress = master;
    uint8_t* nameBytes = nullptr;
    uint8_t nameLength = 0;
    // A name that BlockName rejects ends the call before BeginTransfer, with a code of its own
    // instead of the invalid-argument one.
    if (!BlockName(name, &nameBytes, &nameLength)) {
      h->lastError = kiv::kErrBlockNameLength;
      return kiv::kResultFailed;
    }
    job.data.file.blockName = nameBytes;
    job.data.file.blockNameLength = nameLength;
    // The record holds the caller's pointer, not a copy, so path must stay valid until the manager
    // call returns.
    job.data.file.fileName = const_cast<char*>(path);
    h->BeginTransfer();
    const int result =
        targetDriven ? h->manager.File_MM_Download(&job) : h->manager.File_MS_Download(&job);
    return h->Finish(result, job);
  });
}

}  // namespace

int32_t KIV_CALL kiv_file_upload(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                 const char* name, const char* path) {
  return JobCall(manager, [&]() -> int32_t {
    if (manager == nullptr || name == nullptr || path == nullptr) return Invalid(manager);
    JobData job(kJobFileUpload);
    job.stationAddress = station;
    job.masterAddress = master;
    uint8_t* nameBytes = nullptr;
    uint8_t nameLength = 0;
    if (!BlockName(name, &nameBytes, &nameLength)) {
      manager->lastError = kiv::kErrBlockNameLength;
      return kiv::kResultFailed;
    }
    job.data.file.blockName = nameBytes;
    job.data.file.blockNameLength = nameLength;
    job.data.file.fileName = const_cast<char*>(path);
    manager->BeginTransfer();
    return manager->Finish(manager->manager.File_Upload(&job), job);
  });
}

// A with_length_text of 0 selects kJobFileMMDownload, and 1 or -1 alike select
// kJobFileMMDownloadText.
int32_t KIV_CALL kiv_file_download_target(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                          const char* name, const char* path,
                                          int32_t with_length_text) {
  return FileDownload(manager, true, station, master, name, path, with_length_text);
}

int32_t KIV_CALL kiv_file_download_master(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                          const char* name, const char* path,
                                          int32_t with_length_text) {
  return FileDownload(manager, false, station, master, name, path, with_length_text);
}
