// Arrays of KivVarValueBlock that the library hands to a read record. Each
// array remembers its own length, so that releasing it never depends on the
// record's varCount, which the host may change before it submits the record
// again or destroys it.
#pragma once

#include <cstdint>

#include "JobData.h"

namespace kiv {

// count empty blocks (all zero, data null); nullptr when memory runs out. A
// count of 0 gives a valid, empty array.
KivVarValueBlock* NewValueArray(uint32_t count);

// The number of blocks NewValueArray made the array with.
uint32_t ValueArrayCount(const KivVarValueBlock* array);

// Releases the value buffer of every block and the array; null is ignored.
void DeleteValueArray(KivVarValueBlock* array);

}  // namespace kiv
