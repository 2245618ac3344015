// The simulated station's variables that change with time.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "SimFrames.h"
#include "SimVarFunction.h"
#include "Station.h"

namespace {

using kivsim::Bytes;
using kivsim::VarFunction;

// Parse failure is recorded with EXPECT, not ASSERT, because ASSERT cannot leave a function that
// returns a value; the caller then goes on with a default-constructed function. Transport size 4
// without a "/N" suffix gives two bytes.
VarFunction Make(const std::string& text, uint8_t ts = 4, uint32_t seed = 7) {
  VarFunction f;
  std::string why;
  EXPECT_TRUE(VarFunction::Parse(text, ts, seed, &f, &why)) << text << ": " << why;
  return f;
}

// Each row fixes the byte count as well as the number: "/4" widens a counter to four bytes, "/1"
// narrows it to one, and transport size 7 gives a four-byte float (1.5 is 3F C0 00 00). A counter
// counts whole periods only, so 250 ms at 100 ms a step is 2. A sine peaks after a quarter period:
// 500 + 400 = 900 = 03 84 at 5 s of 20.
TEST(VarFunctionTest, ValuesAtGivenTimes) {
  struct Case {
    const char* text;
    uint8_t ts;
    double ms;
    const char* hex;
  } cases[] = {
      {"counter(0,1,100)", 4, 0, "00 00"},
      {"counter(0,1,100)", 4, 99.9, "00 00"},
      {"counter(0,1,100)", 4, 250, "00 02"},
      {"counter(65530,1,1)", 4, 10, "00 04"},  // wraps at its two bytes
      {"counter(0,1,1)/4", 4, 123456, "00 01 E2 40"},
      {"counter(10,-3,1000)/1", 5, 5000, "FB"},  // 10 - 15 = -5
      {"ramp(0,1000,10)", 4, 0, "00 00"},
      {"ramp(0,1000,10)", 4, 5000, "01 F4"},
      {"ramp(0,1000,10)", 4, 10000, "00 00"},  // starts again
      {"ramp(0,1000,10)", 4, 12500, "00 FA"},
      {"ramp(1000,0,10)", 4, 2500, "02 EE"},  // falling: 750
      {"sine(500,400,20)", 4, 0, "01 F4"},
      {"sine(500,400,20)", 4, 5000, "03 84"},
      {"sine(500,400,20)", 4, 15000, "00 64"},
      {"sine(0,100,4)", 5, 3000, "FF 9C"},  // -100, two's complement
      {"sine(0,1.5,4)", 7, 1000, "3F C0 00 00"},
      // Periods so tiny that the argument is infinite: no undefined
      // conversion, and a value that is no number stays at the start.
      {"counter(5,0,1e-300)", 4, 1000, "00 05"},
      {"sine(7,1,1e-300)", 4, 1000, "00 07"},
      {"walk(5,0,0,10,1e-300)", 4, 1000, "00 05"},
  };
  for (const auto& c : cases) {
    // A fresh function per row, since a walk keeps its progress between reads.
    VarFunction f = Make(c.text, c.ts);
    // The expected text goes through ParseHex and Hex too, so its spacing need not match Hex's own
    // format.
    EXPECT_EQ(kivsim::Hex(f.ValueAt(c.ms)), kivsim::Hex([&] {
                Bytes b;
                kivsim::ParseHex(c.hex, b);
                return b;
              }()))
        << c.text << " at " << c.ms << " ms";
  }
}

TEST(VarFunctionTest, WalkStepsWithinItsBoundsAndRepeatsWithTheSeed) {
  VarFunction a = Make("walk(100,5,90,110,10)", 4, 42);
  // Stays unread until the first walk has made its 500 steps, so one late read has to arrive at
  // the same value as many small ones.
  VarFunction b = Make("walk(100,5,90,110,10)", 4, 42);
  double previous = a.NumberAt(0);
  EXPECT_EQ(previous, 100);
  bool moved = false;
  // The stride equals the walk's period of 10 ms, so two reads lie one step apart and may differ
  // by at most 5; a longer stride would break that check.
  for (int ms = 10; ms <= 5000; ms += 10) {
    const double value = a.NumberAt(ms);
    EXPECT_GE(value, 90);
    EXPECT_LE(value, 110);
    EXPECT_LE(std::fabs(value - previous), 5.0) << "at " << ms;
    // A walk stuck at 100 would pass every bound above, so movement is checked separately.
    moved = moved || value != previous;
    previous = value;
  }
  EXPECT_TRUE(moved);
  // The same seed gives the same walk however it is read; it never goes back.
  EXPECT_EQ(b.NumberAt(5000), previous);
  // Asking for an earlier time returns the value already reached at 5000 ms.
  EXPECT_EQ(b.NumberAt(1000), previous);
  // Left alone for days, it catches up in bounded time.
  EXPECT_GE(a.NumberAt(1e12), 90);
}

// The "/4" suffix that a counter accepts with transport size 4 is refused with 7, even though such
// a value has four bytes.
TEST(VarFunctionTest, BadTextsAreRefused) {
  struct Case {
    const char* text;
    uint8_t ts;
  } cases[] = {
      {"square(0,1,2)", 4},      {"ramp(0,1)", 4},     {"ramp(0,1,0)", 4},
      {"ramp(0,x,2)", 4},        {"ramp(0,1,2", 4},    {"counter(0,1,0)", 4},
      {"counter(0,1,100)/3", 4}, {"sine(0,1,2)/4", 7}, {"walk(5,1,10,20)", 4},
      {"walk(15,-1,10,20)", 4},  {"ramp(0,1,2)x", 4},  {"ramp(0,nan,2)", 4},
  };
  for (const auto& c : cases) {
    VarFunction f;
    std::string why;
    EXPECT_FALSE(VarFunction::Parse(c.text, c.ts, 1, &f, &why)) << c.text;
    EXPECT_FALSE(why.empty()) << c.text;
  }
}

TEST(VarFunctionTest, VarsFileMixesFixedValuesAndFunctions) {
  // The process id keeps test processes running side by side from sharing the file.
  const std::string path = ::testing::TempDir() + "vars-" + std::to_string(getpid()) + ".txt";
  {
    // The inner block closes the stream, so the text is on disk before LoadVars reads it.
    std::ofstream out(path);
    out << "# fixed and changing\n"
           "10080001000000000000 1234\n"
           "10080002000000000000 counter(0,1,1)/4   # ms since start\n"
           "10080003000000000000 sine(0,1,1) 7\n";
  }
  kivsim::Station station;
  std::string error;
  // Stops here on failure, because the checks below dereference what GetVar returns.
  ASSERT_TRUE(station.LoadVars(path, &error)) << error;
  Bytes fixed, counter, real;
  kivsim::ParseHex("10080001000000000000", fixed);
  kivsim::ParseHex("10080002000000000000", counter);
  kivsim::ParseHex("10080003000000000000", real);
  EXPECT_EQ(kivsim::Hex(station.GetVar(fixed)->value), "12 34");
  EXPECT_EQ(station.GetVar(real)->value.size(), 4u);
  EXPECT_EQ(station.GetVar(real)->transportSize, 7);
  // A copy, so the wait below compares against the old bytes while the counter steps every
  // millisecond.
  const Bytes first = station.GetVar(counter)->value;
  ASSERT_TRUE(station.WaitUntil([&] { return station.GetVar(counter)->value != first; }, 2000));
  // A write makes it a fixed value.
  station.SetVar(counter, {0, 0, 0, 9});
  EXPECT_FALSE(station.GetVar(counter)->function.has_value());

  {
    std::ofstream out(path);
    out << "10080001000000000000 1234\n10080002000000000000 ramp(0,1)\n";
  }
  EXPECT_FALSE(station.LoadVars(path, &error));
  EXPECT_NE(error.find(path + ":2: "), std::string::npos) << error;
  EXPECT_NE(error.find("ramp(FROM,TO,SECONDS)"), std::string::npos) << error;
  std::remove(path.c_str());
}

}  // namespace
