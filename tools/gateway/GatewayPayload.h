// Topics and payloads on the broker.
//   PREFIX/LINE/STATION/NAME          an item's value (retained)
//   PREFIX/LINE/STATION/NAME/set      a write request for a writable item
//   PREFIX/LINE/STATION/NAME/set/result   its outcome when no response topic was given
//   PREFIX/status, PREFIX/LINE/status     the gateway's and each line's state (retained)
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivgw {

using WallClock = std::chrono::system_clock;

// "2027-01-02T14:30:00.123Z".
std::string IsoUtc(WallClock::time_point time);

std::string ItemTopic(const std::string& prefix, const std::string& line,
                      const std::string& station, const std::string& name);
std::string GatewayStatusTopic(const std::string& prefix);
std::string LineStatusTopic(const std::string& prefix, const std::string& line);

// Splits PREFIX/LINE/STATION/NAME/set; false for any other topic.
bool ParseSetTopic(const std::string& prefix, const std::string& topic, std::string* line,
                   std::string* station, std::string* name);

// A failure as the payloads tell it: the result class, the code and words.
struct Failure {
  int resultClass = 0;
  uint32_t code = 0;
  std::string text;
};

// {"value", "unit", "raw", "quality": "good" | {"class", "code", "text"},
//  "time", "seq"}. The value and raw are null for a failed reading.
struct ItemReading {
  nlohmann::json value;  // null when it failed
  std::vector<uint8_t> raw;
  bool good = true;
  Failure failure;
  WallClock::time_point time;
};
nlohmann::json ReadingJson(const ItemReading& reading, const std::string& unit);
std::string ItemPayload(nlohmann::json reading, uint64_t seq);

// {"status": "online" | "offline", "reason", "time", ...extra}.
std::string StatusPayload(bool online, const std::string& reason, const nlohmann::json& extra = {});

// {"ok", "value" (as asked), "error": {"class", "code", "text"}, "time"}.
std::string WriteResultPayload(bool ok, const nlohmann::json& value, const Failure& failure);

}  // namespace kivgw
