// An example host of the kiv library: connects to a station, reads two
// variables, uploads a block into a file and reports every code it gets.
//
//   kiv_example DEVICE [STATION [BLOCK [FILE]]]
//
// DEVICE is a serial device or pseudo-terminal (e.g. the one `kivsim --pty`
// prints), STATION the station's address (default 2), BLOCK the block to
// upload (default DEMO) and FILE where it goes (default BLOCK.bin).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kiv/KivManager.h>

namespace {

const uint8_t kMaster = 0;

// Prints a failed result with the code by name and number.
void Report(const char* what, int result, uint32_t code, const JobData* job) {
  std::printf("%s: result class %d", what, result);
  if (result == kiv::kResultRefused && job != nullptr) {
    std::printf(", the station refused: error class 0x%02X, error code 0x%02X\n", job->errorClass,
                job->errorCode);
  } else if (const char* name = kiv::KivErrorName(code)) {
    std::printf(", code %u (%s): %s\n", static_cast<unsigned>(code), name, kiv::KivErrorText(code));
  } else {
    std::printf(", system code %u: %s\n", static_cast<unsigned>(code),
                kiv::platform::SystemErrorText(code).c_str());
  }
}

uint32_t JobCode(CKivManager& manager, const JobData& job) {
  return job.status != 0 ? job.status : manager.GetLastKivError();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: %s DEVICE [STATION [BLOCK [FILE]]]\n", argv[0]);
    return argc < 2 ? 2 : 0;
  }
  const char* device = argv[1];
  const uint8_t station = static_cast<uint8_t>(argc > 2 ? std::atoi(argv[2]) : 2);
  const std::string block = argc > 3 ? argv[3] : "DEMO";
  const std::string file = argc > 4 ? argv[4] : block + ".bin";

  // The library opens "COM1" for port number 0; map it to the device.
  KivMapComPort(0, device);
  CKivManager manager;
  ConfigData config;
  config.comConfig->portNumber = 0;
  config.timing->pollInterval = 5;
  manager.SetConfigData(&config);
  int result = manager.EstablishConnection();
  if (result != 0) {
    Report("connect", result, manager.GetLastKivError(), nullptr);
    return 1;
  }
  std::printf("connected to %s, station %u\n", device, station);
  int failures = 0;

  // Read two variables: item spec, address length 8, eight address bytes.
  KivVarAdrBlock items[2];
  for (int i = 0; i < 2; ++i) {
    const uint8_t address[10] = {0x00, static_cast<uint8_t>(i + 1)};
    items[i].itemSpec = 0x10;
    items[i].addressLength = 8;
    std::memcpy(items[i].address, address, sizeof address);
  }
  JobData read(kJobReadVar);
  read.masterAddress = kMaster;
  read.stationAddress = station;
  read.data.readVar.varAddresses = items;
  read.data.readVar.varCount = 2;
  result = manager.ReadVar(&read);
  if (result == 0) {
    for (uint32_t i = 0; i < read.data.readVar.varCount; ++i) {
      const KivVarValueBlock& value = read.data.readVar.varValues[i];
      std::printf("variable %u: return code 0x%02X, transport size %u, length %u:", i + 1,
                  value.returnCode, value.transportSize, value.length);
      for (int k = 0; k < value.byteCount; ++k) std::printf(" %02X", value.data[k]);
      std::printf("\n");
    }
  } else {
    Report("read", result, JobCode(manager, read), &read);
    ++failures;
  }

  // Upload a block into a file.
  JobData upload(kJobFileUpload);
  upload.masterAddress = kMaster;
  upload.stationAddress = station;
  upload.data.file.blockName = reinterpret_cast<uint8_t*>(const_cast<char*>(block.c_str()));
  upload.data.file.blockNameLength = static_cast<uint8_t>(block.size());
  upload.data.file.fileName = const_cast<char*>(file.c_str());
  result = manager.File_Upload(&upload);
  if (result == 0) {
    std::printf("uploaded block %s into %s\n", block.c_str(), file.c_str());
  } else {
    Report("upload", result, JobCode(manager, upload), &upload);
    ++failures;
  }

  manager.EndConnection();
  return failures == 0 ? 0 : 1;
}
