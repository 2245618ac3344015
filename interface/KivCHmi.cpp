// The C interface: the HMI calls, which return the packed word.
#include <cstdint>

#include "KivCInternal.h"
#include "KivManager.h"
#include "kiv_c.h"

using namespace kiv::capi;  // NOLINT(google-build-using-namespace): the interface's own helpers

// Runs the HMI transfers and the ping, and reports each outcome as one 32-bit word, with the
// result class in the upper half and the code in the lower. The transfers check their arguments,
// call BeginTransfer and pass what the manager's HMI method returns through FinishPacked. The ping
// builds a job record itself and packs its own word.
uint32_t KIV_CALL kiv_hmi_buffer_upload(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                        const char* name, uint8_t** buffer, uint32_t* length) {
  return PackedJobCall(manager, [&]() -> uint32_t {
    // The outputs are cleared before the argument check, so a call refused for a null name still
    // leaves a null buffer and length 0.
    if (buffer != nullptr) *buffer = nullptr;
    if (length != nullptr) *length = 0;
    if (manager == nullptr || name == nullptr || buffer == nullptr || length == nullptr)
      return InvalidPacked(manager);
    manager->BeginTransfer();
    return manager->FinishPacked(
        manager->manager.HMI_Buffer_Upload(station, master, buffer, length, name));
  });
}

uint32_t KIV_CALL kiv_hmi_buffer_download(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                          const char* name, const uint8_t* buffer,
                                          uint32_t length) {
  return PackedJobCall(manager, [&]() -> uint32_t {
    // A null buffer is accepted only for an empty block: null with length 0 goes on, null with
    // length 4 is refused.
    if (manager == nullptr || name == nullptr || (buffer == nullptr && length != 0))
      return InvalidPacked(manager);
    // For that empty block gEmpty stands in, so the manager gets a non-null pointer.
    manager->BeginTransfer();
    return manager->FinishPacked(manager->manager.HMI_Buffer_Download(
        station, master, buffer != nullptr ? buffer : gEmpty, length, name));
  });
}

uint32_t KIV_CALL kiv_hmi_file_upload(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                      const char* name, const char* path) {
  return PackedJobCall(manager, [&]() -> uint32_t {
    if (manager == nullptr || name == nullptr || path == nullptr) return InvalidPacked(manager);
    manager->BeginTransfer();
    // The manager takes path before name, the reverse of this function's own parameters; both are
    // const char*, so mind the order.
    return manager->FinishPacked(manager->manager.HMI_File_Upload(station, master, path, name));
  });
}

uint32_t KIV_CALL kiv_hmi_file_download(kiv_manager_t* manager, uint8_t station, uint8_t master,
                                        const char* name, const char* path) {
  return PackedJobCall(manager, [&]() -> uint32_t {
    if (manager == nullptr || name == nullptr || path == nullptr) return InvalidPacked(manager);
    manager->BeginTransfer();
    return manager->FinishPacked(manager->manager.HMI_File_Download(station, master, path, name));
  });
}

uint32_t KIV_CALL kiv_hmi_ping(kiv_manager_t* manager, uint8_t station, uint8_t master) {
  // The link-status job itself rather than HMI_Ping, whose bare result class
  // loses the job's code: the C call packs its word like every HMI call.
  return PackedJobCall(manager, [&]() -> uint32_t {
    if (manager == nullptr) return InvalidPacked(manager);
    JobData job(kJobFdlStatus);
    job.stationAddress = station;
    job.masterAddress = master;
    // Finish has to run before lastError is read for the word below.
    const int result = manager->Finish(manager->manager.FdlStatus(&job), job);
    if (result == kiv::kResultOk) return 0;
    // The station's two error bytes become the code: class 0x85 and code 0x04 give a lower half of
    // 0x8504.
    if (result == kiv::kResultRefused)
      return Packed(result, (static_cast<uint32_t>(job.errorClass) << 8) | job.errorCode);
    // Packed keeps only the low 16 bits of the code, so 0x12345 would arrive as 0x2345.
    return Packed(result, manager->lastError);
  });
}
