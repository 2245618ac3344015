// Shared pieces of the variable tests: item addresses, the station's item
// keys and value bytes, and the fixtures of ServiceFixture.h under the names
// the tests use.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "JobData.h"
#include "ServiceFixture.h"
#include "SimLine.h"

namespace varstest {

using kivtest::Bytes;
using kivtest::DirectLine;
using kivtest::Job;
using kivtest::kMaster;
using kivtest::kStation;
using kivtest::ManagerLine;
using kivtest::V;

// Address of variable `index`: item spec 0x12, `length` (8 or 10) address
// bytes that end in the index. (The blocks have no copy constructor to use.)
inline void SetAddress(KivVarAdrBlock& block, uint8_t length, uint8_t index) {
  block.itemSpec = 0x12;
  block.addressLength = length;
  const uint8_t bytes[10] = {0x10, 0x02, 0x00, 0x01, 0x00, 0x07, 0x84, 0x00, 0x01, 0x00};
  for (int i = 0; i < 10; ++i) block.address[i] = bytes[i];
  block.address[length > 0 && length <= 10 ? length - 1 : 0] = index;
}

// Variables 0, 1, ... with the address lengths given.
inline std::vector<KivVarAdrBlock> Addresses(const std::vector<uint8_t>& lengths) {
  std::vector<KivVarAdrBlock> blocks(lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i)
    SetAddress(blocks[i], lengths[i], static_cast<uint8_t>(i));
  return blocks;
}
inline std::vector<KivVarAdrBlock> Addresses(size_t count, uint8_t length) {
  return Addresses(std::vector<uint8_t>(count, length));
}

// The item bytes the station keys its variables by.
inline Bytes ItemKey(const KivVarAdrBlock& block) {
  Bytes key{block.itemSpec, block.addressLength};
  key.insert(key.end(), block.address, block.address + block.addressLength);
  return key;
}

inline Bytes ValueBytes(const KivVarValueBlock& value) {
  if (value.data == nullptr) return {};
  return Bytes(value.data, value.data + value.byteCount);
}

// The SD2 frames the master wrote (requests), in order.
inline std::vector<Bytes> Requests(const kivtest::SimLine& line) {
  return kivtest::FramesOf(line, 0x68);
}

inline uint16_t Word(const Bytes& frame, size_t at) {
  return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
}

}  // namespace varstest
