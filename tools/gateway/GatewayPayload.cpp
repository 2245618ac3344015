/*
 * Builds the gateway's topics and JSON payloads as plain strings, and takes a write request's
 * topic apart again. A reading becomes JSON in ReadingJson, and ItemPayload adds the sequence
 * number as a separate step, because that number is known only once the queue has given it. The
 * functions share no state, so they may be called from several threads at once.
 */
#include "GatewayPayload.h"

#include "ValueCodec.h"

namespace kivgw {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Counts from 0000-03-01, so that a leap day ends its year. Day 0 becomes 719468: era 4, day
  // 135080 of it, year 369, day 306 of that year, month index 10, hence 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

nlohmann::json FailureJson(const Failure& f) {
  return {{"class", f.resultClass}, {"code", f.code}, {"text", f.text}};
}

}  // namespace

std::string IsoUtc(WallClock::time_point time) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Rounds down for times before 1970 too: -1 ms gives day -1 and 86399999 ms within it,
  // 23:59:59.999.
  const int64_t days = (ms >= 0 ? ms : ms - 86399999) / 86400000;
  const int64_t inDay = ms - days * 86400000;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                static_cast<long long>(y), m, d, static_cast<unsigned>(inDay / 3600000),
                static_cast<unsigned>(inDay / 60000 % 60), static_cast<unsigned>(inDay / 1000 % 60),
                static_cast<unsigned>(inDay % 1000));
  return text;
}

std::string ItemTopic(const std::string& prefix, const std::string& line,
                      const std::string& station, const std::string& name) {
  return prefix + "/" + line + "/" + station + "/" + name;
}

std::string GatewayStatusTopic(const std::string& prefix) {
  return prefix + "/status";
}

std::string LineStatusTopic(const std::string& prefix, const std::string& line) {
  return prefix + "/" + line + "/status";
}

bool ParseSetTopic(const std::string& prefix, const std::string& topic, std::string* line,
                   std::string* station, std::string* name) {
  // The size test comes first and keeps the index of the slash in range. The slash keeps prefix
  // "a/b" from matching "a/bc/...".
  if (topic.size() <= prefix.size() + 1 || topic.compare(0, prefix.size(), prefix) != 0 ||
      topic[prefix.size()] != '/')
    return false;
  std::vector<std::string> levels;
  size_t begin = prefix.size() + 1;
  for (;;) {
    const size_t slash = topic.find('/', begin);
    levels.push_back(topic.substr(begin, slash - begin));
    if (slash == std::string::npos) break;
    begin = slash + 1;
  }
  // Exactly four levels, so a result topic ending in "set/result" has five and is not read as a
  // request. The outputs are untouched on false.
  if (levels.size() != 4 || levels[3] != "set") return false;
  *line = levels[0];
  *station = levels[1];
  *name = levels[2];
  return true;
}

nlohmann::json ReadingJson(const ItemReading& r, const std::string& unit) {
  nlohmann::json j = nlohmann::json::object();
  j["value"] = r.good ? r.value : nlohmann::json(nullptr);
  if (!unit.empty()) j["unit"] = unit;
  j["raw"] = r.good ? nlohmann::json(kivtools::FormatHexBytes(r.raw)) : nlohmann::json(nullptr);
  j["quality"] = r.good ? nlohmann::json("good") : FailureJson(r.failure);
  j["time"] = IsoUtc(r.time);
  return j;
}

std::string ItemPayload(nlohmann::json reading, uint64_t seq) {
  reading["seq"] = seq;
  // Invalid UTF-8 is replaced by U+FFFD; the default handler would throw.
  return reading.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StatusPayload(bool online, const std::string& reason, const nlohmann::json& extra) {
  nlohmann::json j = {{"status", online ? "online" : "offline"}};
  if (!reason.empty()) j["reason"] = reason;
  j["time"] = IsoUtc(WallClock::now());
  // Copied last, so an extra key replaces a standard one of the same name.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string WriteResultPayload(bool ok, const nlohmann::json& value, const Failure& failure) {
  nlohmann::json j = {{"ok", ok}, {"value", value}};
  if (!ok) j["error"] = FailureJson(failure);
  j["time"] = IsoUtc(WallClock::now());
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kivgw
