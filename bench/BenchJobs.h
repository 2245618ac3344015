// The jobs the end-to-end benchmarks run between master 0 and station 2:
// transfers of one named block and reads of numbered variables, with what the
// station must hold for them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "JobData.h"
#include "KivManager.h"

namespace kivbench {

class BenchRig;

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMaster = 0;
constexpr uint8_t kStation = 2;

enum Direction { kUpload, kTargetDriven, kMasterDriven };

// "Upload", "TargetDrivenDownload", "MasterDrivenDownload".
const char* DirectionName(Direction direction);

// A block of `size` bytes with every byte value in it.
Bytes MakeBlock(size_t size);

// One transfer of the station's block `name` in `direction`; true when it
// succeeded and, for an upload, the bytes arrived unchanged (a download's are
// the caller's to check at the station).
bool Transfer(CKivManager& manager, Direction direction, const Bytes& name, Bytes& block);

// Variable `index`: item spec 0x12, ten address bytes ending in the index.
// (The blocks are filled in place: they have no copy constructor to use.)
void SetAddress(KivVarAdrBlock& block, uint8_t index);
// The station's key of the variable (Station::SetVar).
Bytes ItemKey(const KivVarAdrBlock& block);

// False, with the broken rules reported on the state, when the master broke
// a rule of the line.
bool RulesKept(benchmark::State& state, const BenchRig& rig);

}  // namespace kivbench
