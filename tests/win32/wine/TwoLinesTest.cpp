// Two independent managers of one process on two COM ports (COM1 and COM2,
// each with its own station simulator started by scripts/wine-test): their
// jobs run at the same time, each with its own data, and neither call is
// refused because of the other.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KivManager.h"

namespace {

// Variable of tests/win32/wine/vars.txt.
const uint8_t kVarItem[10] = {0x12, 0x08, 0x10, 0x02, 0x00, 0x01, 0x00, 0x00, 0x84, 0x00};

// One line: an independent manager on COM<port + 1>, opened with small timing.
struct Line {
  explicit Line(int port) {
    EXPECT_TRUE(manager.SetIndependent(true));
    ConfigData* config = nullptr;
    manager.GetPointerToConfigData(&config);
    TimingData& t = *config->timing;
    t.idleSleep = 5;
    t.lockTimeout = 500;
    t.ackTimeout = 500;
    t.responseTimeout = 500;
    t.pollInterval = 2;
    t.bodyTimeout = 500;
    t.sendTimeout = 500;
    t.statusTimeout = 500;
    ComConfigData& com = *config->comConfig;
    com.portNumber = port;
    com.baudRateIndex = 4;
    com.byteSizeIndex = 1;
    com.parityIndex = 0;  // a reopened pseudo-terminal refuses parity under Wine
    com.stopBitsIndex = 0;
    com.modem = false;
  }
  ~Line() { manager.EndConnection(); }

  // Reads the variable and round-trips a block of the line's own bytes, rounds
  // times; an empty text when every call returned 0 with the right data.
  std::string Run(uint8_t seed, int rounds) {
    const std::string name = "LINE" + std::to_string(seed);
    for (int round = 0; round < rounds; ++round) {
      JobData read(kJobReadVar);
      read.masterAddress = 0;
      read.stationAddress = 2;
      KivVarAdrBlock address;
      address.itemSpec = kVarItem[0];
      address.addressLength = kVarItem[1];
      std::memset(address.address, 0, sizeof address.address);
      std::memcpy(address.address, kVarItem + 2, 8);
      read.data.readVar.varAddresses = &address;
      read.data.readVar.varCount = 1;
      if (manager.ReadVar(&read) != 0) return name + ": read " + std::to_string(read.status);
      const KivVarValueBlock& v = read.data.readVar.varValues[0];
      if (std::vector<uint8_t>(v.data, v.data + v.byteCount) !=
          std::vector<uint8_t>({0x12, 0x34, 0x56, 0x78}))
        return name + ": read value";

      std::vector<uint8_t> block(600 + round * 50);
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(seed + i * 3);
      const uint32_t down = manager.HMI_Buffer_Download(
          2, 0, block.data(), static_cast<uint32_t>(block.size()), name.c_str());
      if (down != 0) return name + ": download " + std::to_string(down);
      uint8_t* buffer = nullptr;
      uint32_t length = 0;
      const uint32_t up = manager.HMI_Buffer_Upload(2, 0, &buffer, &length, name.c_str());
      const std::vector<uint8_t> back =
          buffer ? std::vector<uint8_t>(buffer, buffer + length) : std::vector<uint8_t>();
      KivFreeBuffer(buffer);
      if (up != 0 || back != block) return name + ": upload " + std::to_string(up);
    }
    return "";
  }

  CKivManager manager;
};

// Both lines are busy at once: each line's calls are timed, and the spans of
// the two overlap.
TEST(WineTwoLines, IndependentManagersRunTheirJobsAtTheSameTime) {
  Line first(0);
  Line second(1);
  ASSERT_EQ(first.manager.EstablishConnection(), 0) << first.manager.GetLastKivError();
  ASSERT_EQ(second.manager.EstablishConnection(), 0) << second.manager.GetLastKivError();
  std::string results[2];
  ULONGLONG spans[2][2] = {};
  std::thread threads[2];
  Line* lines[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      spans[i][0] = ::GetTickCount64();
      results[i] = lines[i]->Run(static_cast<uint8_t>(0x40 + i), 6);
      spans[i][1] = ::GetTickCount64();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(results[0], "");
  EXPECT_EQ(results[1], "");
  EXPECT_LT(spans[0][0], spans[1][1]);
  EXPECT_LT(spans[1][0], spans[0][1]);
}

}  // namespace
