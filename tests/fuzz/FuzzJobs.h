// The job each service target runs, built from the variant bits of the input:
// the same in the fuzz target (on the memory line) and in the program that
// records its seeds (on a pseudo-terminal with the simulator).
#pragma once

#include <cstdint>
#include <vector>

#include "FuzzFormat.h"
#include "JobData.h"
#include "SerialPort.h"

struct ConfigData;

namespace kivfuzz {

constexpr uint8_t kMaster = 0;
constexpr uint8_t kStation = 2;

// The block name of the transfers.
inline const uint8_t kBlockName[] = {'D', 'E', 'M', 'O'};

// A job and the host's buffers it points to.
struct JobInputs {
  JobInputs(Target target, uint8_t variant);
  JobInputs(const JobInputs&) = delete;
  JobInputs& operator=(const JobInputs&) = delete;

  Target target;
  uint32_t varCount = 0;  // read and write: 1..12 (two requests from 11 on)
  std::vector<KivVarAdrBlock> addresses;
  std::vector<KivVarValueBlock> values;
  Bytes valueBytes;
  Bytes block;       // downloads: 0..1000 bytes
  Bytes lengthText;  // downloads: none, or a six-digit text
  Bytes request;     // universal and DE2
  JobData job;
};

// Runs the target's service for the job on the port, addressed from kMaster
// to kStation. The service's result, its last error in *code.
int ExecuteJob(JobInputs& in, kiv::platform::SerialPort* port, ConfigData* config, uint32_t* code);

// True for the targets that run a service.
inline bool IsServiceTarget(Target target) {
  return target != kTelegram && target != kModemDialogue && target < kTargetCount;
}

}  // namespace kivfuzz
