/*
 * Turns text such as ramp(0,1000,10)/4 into a function of time and gives its value as big-endian
 * bytes. Parse checks the text against a table of shapes and fills a local object, so the caller's
 * object is replaced only on success. ValueAt then goes through NumberAt, which guards the time
 * and the result of ShapeAt, and on to Encode. Only the walk keeps state between calls: NumberAt
 * and ValueAt both advance it, and nothing here locks it.
 */
#include "SimVarFunction.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kivsim {

namespace {

constexpr uint8_t kTransportSizeReal = 7;
constexpr double kPi = 3.14159265358979323846;
// A walk left unread for long catches up with at most this many steps.
constexpr uint64_t kMaxCatchUpSteps = 1000000;
// The first double beyond every uint64_t value.
constexpr double kStepLimit = 18446744073709551616.0;

struct Shape {
  const char* name;
  VarFunction::Kind kind;
  size_t minArgs, maxArgs;
  const char* usage;
};

const Shape kShapes[] = {
    {"ramp", VarFunction::Kind::kRamp, 3, 3, "ramp(FROM,TO,SECONDS)"},
    {"sine", VarFunction::Kind::kSine, 3, 3, "sine(MIDDLE,AMPLITUDE,PERIOD_SECONDS)"},
    {"counter", VarFunction::Kind::kCounter, 3, 3, "counter(START,STEP,EVERY_MS)"},
    {"walk", VarFunction::Kind::kWalk, 4, 5, "walk(START,STEP,MIN,MAX[,EVERY_MS])"},
};

// The whole text must be one finite number: "5x" or "5 " leaves a rest and fails, and an overflow
// to infinity fails too. strtod skips leading blanks, so " 5" passes.
bool ParseNumber(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return *end == '\0' && std::isfinite(*out);
}

}  // namespace

bool VarFunction::IsFunctionText(const std::string& text) {
  return text.find('(') != std::string::npos;
}

bool VarFunction::Parse(const std::string& text, uint8_t transportSize, uint32_t seed,
                        VarFunction* out, std::string* why) {
  const size_t open = text.find('(');
  const size_t close = text.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    *why = "expected NAME(ARGS), e.g. counter(0,1,100)";
    return false;
  }
  const std::string name = text.substr(0, open);
  const Shape* shape = nullptr;
  for (const auto& s : kShapes) {
    if (name == s.name) shape = &s;
  }
  if (shape == nullptr) {
    *why = "unknown function " + name + " (ramp, sine, counter or walk)";
    return false;
  }
  std::vector<double> args;
  const std::string list = text.substr(open + 1, close - open - 1);
  size_t at = 0;
  // The <= lets an empty last piece through to ParseNumber, which rejects it, so "" and "1,2,"
  // both fail. For "0,1,100" the pieces start at 0, 2 and 4, then at becomes 8, beyond the size of
  // 7, and the loop ends.
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    double value = 0;
    if (!ParseNumber(list.substr(at, comma - at), &value)) {
      *why = std::string("bad argument in ") + text + "; expected " + shape->usage;
      return false;
    }
    args.push_back(value);
    at = comma + 1;
  }
  if (args.size() < shape->minArgs || args.size() > shape->maxArgs) {
    *why = std::string("wrong number of arguments; expected ") + shape->usage;
    return false;
  }

  VarFunction f;
  f.kind_ = shape->kind;
  // Three arguments are certain here, since each shape in the table requires at least that many.
  f.a_ = args[0];
  f.b_ = args[1];
  f.c_ = args[2];
  f.d_ = args.size() > 3 ? args[3] : 0;
  if (args.size() > 4) f.every_ = args[4];
  f.real_ = transportSize == kTransportSizeReal;
  f.width_ = f.real_ ? 4 : 2;

  const std::string rest = text.substr(close + 1);
  if (!rest.empty()) {
    double width = 0;
    if (rest[0] != '/' || !ParseNumber(rest.substr(1), &width) ||
        (width != 1 && width != 2 && width != 4 && width != 8)) {
      *why = "after the arguments only /WIDTH may follow, a width of 1, 2, 4 or 8 bytes";
      return false;
    }
    if (f.real_) {
      *why = "a real (transport size 7) has 4 bytes; give no width";
      return false;
    }
    f.width_ = static_cast<size_t>(width);
  }

  switch (f.kind_) {
    case Kind::kRamp:
    case Kind::kSine:
      if (f.c_ <= 0) {
        *why = std::string("the period must be above 0: ") + shape->usage;
        return false;
      }
      break;
    case Kind::kCounter:
      if (f.c_ <= 0) {
        *why = "the counter's EVERY_MS must be above 0";
        return false;
      }
      break;
    case Kind::kWalk:
      // std::clamp needs MIN <= MAX and the step distribution needs -STEP <= STEP, so ShapeAt
      // relies on these checks.
      if (f.b_ < 0 || f.c_ > f.d_ || f.a_ < f.c_ || f.a_ > f.d_ || f.every_ <= 0) {
        *why = "a walk needs STEP >= 0, MIN <= START <= MAX and EVERY_MS above 0";
        return false;
      }
      break;
  }
  f.walkValue_ = f.a_;
  // Seeds 0 and 1 give the same walk.
  f.random_.seed(seed == 0 ? 1 : seed);
  *out = f;
  return true;
}

double VarFunction::NumberAt(double ms) {
  ms = std::max(ms, 0.0);
  const double value = ShapeAt(ms);
  // A tiny period makes the shape's argument infinite: a step of 0 times it,
  // or the sine of it, is no number; the value then stays at its start.
  return std::isnan(value) ? a_ : value;
}

double VarFunction::ShapeAt(double ms) {
  switch (kind_) {
    case Kind::kRamp: {
      const double period = c_ * 1000;
      // ramp(0,1000,10) at 12500 ms has a period of 10000 and a phase of 0.25, giving 250. The
      // phase stays below 1, so the value falls back to FROM as each period ends.
      const double phase = std::fmod(ms, period) / period;
      return a_ + (b_ - a_) * phase;
    }
    case Kind::kSine: return a_ + b_ * std::sin(2 * kPi * ms / (c_ * 1000));
    case Kind::kCounter: return a_ + b_ * std::floor(ms / c_);
    case Kind::kWalk: {
      // More steps than a count holds (a tiny period) stop at its end.
      const double steps = ms / every_;
      const uint64_t target = steps >= kStepLimit ? UINT64_MAX : static_cast<uint64_t>(steps);
      // Skipped steps are not drawn: from step 0 to a target of 1500000, the count jumps to 500000
      // and the value moves on from where it stood. Testing target > walkSteps_ first keeps the
      // unsigned difference from wrapping when an earlier time is asked for.
      if (target > walkSteps_ && target - walkSteps_ > kMaxCatchUpSteps)
        walkSteps_ = target - kMaxCatchUpSteps;
      std::uniform_real_distribution<double> step(-b_, b_);
      for (; walkSteps_ < target; ++walkSteps_) {
        walkValue_ = std::clamp(walkValue_ + step(random_), c_, d_);
      }
      return walkValue_;
    }
  }
  return 0;
}

Bytes VarFunction::ValueAt(double ms) {
  return Encode(NumberAt(ms));
}

Bytes VarFunction::Encode(double value) const {
  Bytes bytes(width_);
  if (real_) {
    const float real = static_cast<float>(value);
    uint32_t bits = 0;
    std::memcpy(&bits, &real, sizeof bits);
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * (3 - i)));
    return bytes;
  }
  // Rounded, then wrapped at the width as two's complement; values beyond 64
  // bits stop at its ends.
  constexpr double kLimit = 9.2e18;
  if (std::isnan(value)) value = 0;
  // The limit lies just below 2^63, so llround stays in range; halves round away from zero.
  const auto whole = static_cast<int64_t>(std::llround(std::clamp(value, -kLimit, kLimit)));
  const auto bits = static_cast<uint64_t>(whole);
  // Taking only the low bytes does the wrapping: at width 2, 70000 (0x11170) goes out as 11 70,
  // and -1 as FF FF.
  for (size_t i = 0; i < width_; ++i) {
    bytes[i] = static_cast<uint8_t>(bits >> (8 * (width_ - 1 - i)));
  }
  return bytes;
}

}  // namespace kivsim
