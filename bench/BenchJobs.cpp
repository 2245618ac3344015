#include "BenchJobs.h"

#include <algorithm>
#include <string>

#include "BenchRig.h"

namespace kivbench {

const char* DirectionName(Direction direction) {
  switch (direction) {
    case kUpload: return "Upload";
    case kTargetDriven: return "TargetDrivenDownload";
    default: return "MasterDrivenDownload";
  }
}

Bytes MakeBlock(size_t size) {
  Bytes block(size);
  for (size_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return block;
}

bool Transfer(CKivManager& manager, Direction direction, const Bytes& name, Bytes& block) {
  static uint8_t noText[1] = {0};
  JobData job(direction == kUpload
                  ? kJobUpload
                  : (direction == kTargetDriven ? kJobMMDownload : kJobMSDownload));
  job.masterAddress = kMaster;
  job.stationAddress = kStation;
  job.data.transfer.blockName = const_cast<uint8_t*>(name.data());
  job.data.transfer.blockNameLength = static_cast<uint8_t>(name.size());
  if (direction == kUpload) {
    if (manager.Upload(&job) != 0) return false;
    const JobData::Transfer& t = job.data.transfer;
    return t.blockData != nullptr && t.blockDataLength == block.size() &&
           std::equal(block.begin(), block.end(), t.blockData);
  }
  job.data.transfer.blockData = block.data();
  job.data.transfer.blockDataLength = static_cast<uint32_t>(block.size());
  job.data.transfer.lengthText = noText;
  job.data.transfer.lengthTextLength = 0;
  return direction == kTargetDriven ? manager.MM_Download(&job) == 0
                                    : manager.MS_Download(&job) == 0;
}

void SetAddress(KivVarAdrBlock& block, uint8_t index) {
  block.itemSpec = 0x12;
  block.addressLength = 10;
  const uint8_t bytes[10] = {0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x84, 0x00, 0x01, index};
  for (int i = 0; i < 10; ++i) block.address[i] = bytes[i];
}

Bytes ItemKey(const KivVarAdrBlock& block) {
  Bytes key(2u + block.addressLength);
  key[0] = block.itemSpec;
  key[1] = block.addressLength;
  for (size_t i = 0; i < block.addressLength; ++i) key[2 + i] = block.address[i];
  return key;
}

bool RulesKept(benchmark::State& state, const BenchRig& rig) {
  const std::string broken = rig.Violations();
  if (broken.empty()) return true;
  state.SkipWithError(("the master broke rules: " + broken).c_str());
  return false;
}

}  // namespace kivbench
