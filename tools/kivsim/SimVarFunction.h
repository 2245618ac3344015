// Variables of the simulated station whose value changes with time: a ramp, a
// sine, a counter and a random walk, given in the --vars file in place of a
// fixed value, e.g.
//   10080001000000000000  counter(0,1,100)      # +1 every 100 ms
//   10080002000000000000  ramp(0,1000,10)/4     # 0 to 1000 in 10 s, again; 4 bytes
//   10080003000000000000  sine(500,400,20) 5    # 500 +- 400, period 20 s; signed
//   10080004000000000000  walk(100,5,0,200)     # +-5 every 100 ms within 0..200
//   10080005000000000000  sine(0,1.5,4) 7       # a 4-byte real
// Times count from the station's start. Integers go out big-endian in the
// width after '/' (1, 2, 4 or 8 bytes; default 2), as two's complement and
// wrapping at the width; with transport size 7 the value is a 4-byte IEEE
// real (big-endian) and no width may be given.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "SimFrames.h"

namespace kivsim {

class VarFunction {
 public:
  enum class Kind { kRamp, kSine, kCounter, kWalk };

  // Parses "NAME(ARGS)[/WIDTH]" for a variable of `transportSize`. The random
  // walk's generator is seeded from `seed`, so that a run can be repeated.
  // False with a reason.
  static bool Parse(const std::string& text, uint8_t transportSize, uint32_t seed, VarFunction* out,
                    std::string* why);
  // True when `text` looks like a function rather than hex bytes.
  static bool IsFunctionText(const std::string& text);

  // The value's bytes at `ms` milliseconds after the station's start. The
  // walk moves forward to that time (it never goes back); the others depend
  // on the time alone.
  Bytes ValueAt(double ms);
  // The value as a number, before it is encoded.
  double NumberAt(double ms);

  Kind kind() const { return kind_; }

 private:
  double ShapeAt(double ms);
  Bytes Encode(double value) const;

  Kind kind_ = Kind::kCounter;
  double a_ = 0, b_ = 0, c_ = 0, d_ = 0;  // the arguments, by position
  double every_ = 100;                    // walk: ms per step
  size_t width_ = 2;
  bool real_ = false;
  // Walk state.
  double walkValue_ = 0;
  uint64_t walkSteps_ = 0;
  std::minstd_rand random_;
};

}  // namespace kivsim
