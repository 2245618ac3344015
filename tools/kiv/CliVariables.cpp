#include "CliVariables.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <kiv/KivErrors.h>
#include <kiv/KivPlatform.h>
#include "CliExplain.h"
#include "CliHex.h"
#include "CliInterrupt.h"
#include "CliNetwork.h"
#include "CliSession.h"
#include "CliTags.h"
#include "CliValues.h"
#include "ValueCodec.h"

namespace kivcli {

namespace {

using nlohmann::json;

Outcome Usage(Report* report, const std::string& reason) {
  report->lines.push_back(reason);
  report->json["usageError"] = reason;
  Outcome outcome;
  outcome.result = -1;
  return outcome;
}

// The items' indexes per station, stations in order of first appearance.
std::vector<std::pair<uint8_t, std::vector<size_t>>> ByStation(const std::vector<NamedItem>& items,
                                                               uint8_t fallback) {
  std::vector<std::pair<uint8_t, std::vector<size_t>>> groups;
  for (size_t i = 0; i < items.size(); ++i) {
    const uint8_t station = StationOf(items[i], fallback);
    auto group = groups.begin();
    while (group != groups.end() && group->first != station) ++group;
    if (group == groups.end()) {
      groups.push_back({station, {}});
      group = groups.end() - 1;
    }
    group->second.push_back(i);
  }
  return groups;
}

bool ResolveAll(const std::vector<std::string>& texts, const kivtools::TagFile& tags,
                std::vector<NamedItem>* items, std::string* error) {
  for (const auto& text : texts) {
    NamedItem item;
    if (!ResolveItem(text, tags, &item, error)) return false;
    items->push_back(item);
  }
  return true;
}

// The flag's type, or the tag's when the tag has one of the same kind (its
// width then counts).
kivtools::ValueType FlagType(const std::string& flag, const NamedItem& item) {
  kivtools::ValueType type;
  kivtools::ParseValueType(flag, &type);
  if (item.type.kind == type.kind) return item.type;
  return type;
}

// The items and the values to write, from either form of the command line.
bool WritePlan(const Invocation& inv, const kivtools::TagFile& tags, std::vector<NamedItem>* items,
               std::vector<kivtools::EncodedValue>* values, std::string* error) {
  std::vector<std::string> itemTexts, valueTexts;
  if (!inv.typedValues.empty()) {
    if (inv.items.size() != inv.typedValues.size()) {
      *error = "write: give one ITEM per typed value, e.g. kiv write ITEM --int 42";
      return false;
    }
    itemTexts = inv.items;
  } else {
    if (inv.items.size() % 2 != 0 || inv.items.empty()) {
      *error =
          "write takes ITEM VALUE pairs (VALUE as TYPE:VALUE, e.g. real:21.5) or "
          "ITEM --int 42";
      return false;
    }
    for (size_t i = 0; i < inv.items.size(); i += 2) {
      itemTexts.push_back(inv.items[i]);
      valueTexts.push_back(inv.items[i + 1]);
    }
  }
  if (!ResolveAll(itemTexts, tags, items, error)) return false;
  for (size_t i = 0; i < items->size(); ++i) {
    const NamedItem& item = (*items)[i];
    if (!item.writable) {
      *error = "write: the tag " + item.name + " is not writable (writable = true in " +
               tags.Path() + " allows it)";
      return false;
    }
    // The value's own type: the flag's, TYPE of TYPE:VALUE, the tag's for a
    // plain value; raw forms (TS/HEX, hex:) count as hex.
    const bool flagged = !inv.typedValues.empty();
    const std::string& given = flagged ? inv.typedValues[i].second : valueTexts[i];
    const std::string shown = flagged ? "--" + inv.typedValues[i].first + " " + given : given;
    kivtools::ValueType type;
    std::string number = given;  // the value without its type
    bool typed = false;
    if (flagged && inv.typedValues[i].first != "hex") {
      type = FlagType(inv.typedValues[i].first, item);
      typed = true;
    } else if (!flagged && given.find(':') == std::string::npos &&
               item.type.kind != kivtools::ValueKind::kAuto) {
      type = item.type;  // a tag's own type takes a plain value
      typed = true;
    } else if (!flagged && given.find(':') != std::string::npos) {
      const std::string name = given.substr(0, given.find(':'));
      if (kivtools::ParseValueType(name, &type) && type.kind != kivtools::ValueKind::kHex) {
        const bool shortForm = name == "int" || name == "uint" || name == "real";
        if (shortForm && item.type.kind == type.kind) type = item.type;
        number = given.substr(given.find(':') + 1);
        typed = true;
      }
    }
    if (!typed) type.kind = kivtools::ValueKind::kHex;
    const bool tagType = item.type.kind != kivtools::ValueKind::kAuto;
    const bool sameType = tagType && type.kind == item.type.kind && type.width == item.type.width;
    if (tagType && !sameType && !inv.force) {
      *error = "write " + item.name + ": the tag is " + kivtools::ValueTypeName(item.type) +
               ", and " + shown + " is " +
               (typed ? "an " + kivtools::ValueTypeName(type) : std::string("raw bytes")) +
               ": write it as " + kivtools::ValueTypeName(item.type) + ":VALUE or plain, e.g. " +
               item.name + " " + (item.type.kind == kivtools::ValueKind::kText ? "ON" : "5") +
               " (--force sends it as given)";
      return false;
    }
    if (typed && (item.min || item.max) && type.kind != kivtools::ValueKind::kText) {
      char* end = nullptr;
      const double x = std::strtod(number.c_str(), &end);
      const bool parsed = end != number.c_str() && *end == '\0';
      const auto limit = [](double v) {
        std::ostringstream out;
        out << v;
        return out.str();
      };
      const std::string range = (item.min ? limit(*item.min) : std::string("any")) + " to " +
                                (item.max ? limit(*item.max) : std::string("any"));
      if (parsed && ((item.min && x < *item.min) || (item.max && x > *item.max))) {
        *error = "write " + item.name + ": " + number + " is outside the tag's range " + range +
                 " (min and max in " + tags.Path() + ")";
        return false;
      }
    }
    kivtools::EncodedValue value;
    std::string why;
    bool ok = false;
    if (flagged && inv.typedValues[i].first == "hex") {
      ok = kivtools::EncodeTypedValue("hex:" + given, &value, &why);
    } else if (typed) {
      // The tag's scale belongs to its own type; a forced other type goes as given.
      ok = kivtools::EncodeValue(type, number, &value, &why, sameType || !tagType ? item.scale : 1);
    } else {
      ok = kivtools::EncodeTypedValue(given, &value, &why);
    }
    if (!ok) {
      *error = "write " + item.name + ": " + why;
      return false;
    }
    values->push_back(std::move(value));
  }
  return true;
}

// Where the items go: the command line's own line (--port, or the embedded
// station) for every item when --port is given; without it, a tag's line
// from the tag file, the own line for the rest.
struct VariableLine {
  std::string name;  // the tag file's line; empty for the own line
  std::string port;
  std::vector<std::pair<uint8_t, std::vector<size_t>>> stations;
};

bool PlanLines(const Invocation& inv, const kivtools::TagFile& tags,
               const std::vector<NamedItem>& items, std::vector<VariableLine>* lines,
               std::string* error) {
  lines->clear();
  std::vector<std::vector<NamedItem>> members;
  std::vector<std::vector<size_t>> indexes;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string name = inv.line.port.empty() ? items[i].line : std::string();
    std::string port = inv.line.port;
    if (!name.empty()) {
      const kivtools::Line* line = tags.FindLine(name);
      if (line == nullptr || line->port.empty()) {
        *error = inv.command + " " + items[i].name + ": the line \"" + name + "\" has no port in " +
                 tags.Path() + " (give it port = \"...\", or --port)";
        return false;
      }
      port = line->port;
    }
    size_t at = 0;
    while (at < lines->size() && (*lines)[at].name != name) ++at;
    if (at == lines->size()) {
      lines->push_back(VariableLine{name, port, {}});
      members.emplace_back();
      indexes.emplace_back();
    }
    members[at].push_back(items[i]);
    indexes[at].push_back(i);
  }
  // The own line first: its session is the one the command line opened.
  for (size_t at = 0; at < lines->size(); ++at) {
    for (auto& [station, within] : ByStation(members[at], static_cast<uint8_t>(inv.line.station))) {
      for (size_t& i : within) i = indexes[at][i];
      (*lines)[at].stations.push_back({station, within});
    }
  }
  std::stable_partition(lines->begin(), lines->end(),
                        [](const VariableLine& line) { return line.name.empty(); });
  return true;
}

Outcome Terminated() {
  Outcome outcome;
  outcome.result = kiv::kResultTerminated;
  return outcome;
}

// What the job of an item's station gave.
struct ItemResult {
  bool done = false;               // the job succeeded
  Outcome outcome = Terminated();  // its failure otherwise (not run: terminated)
  std::string failure;             // the failure in words, once per station
  std::string failed;              // the items it failed, and their line
  std::string lineDown;            // the line that did not open: its name
  // read
  uint8_t returnCode = 0;
  uint8_t transportSize = 0;
  unsigned length = 0;
  std::vector<uint8_t> bytes;
  // write
  int answer = -1;  // the station's answer byte; -1 when there is none per item
};

// The jobs of one line, one per station in order; a failed job fails its own
// station's items, the others still run.
using StationJob =
    std::function<Outcome(Session&, uint8_t station, const std::vector<size_t>& indexes)>;

void RunLine(Session& session, const Invocation& inv, const VariableLine& line,
             const StationJob& job, std::vector<ItemResult>* results,
             const std::vector<NamedItem>& items) {
  for (const auto& [station, indexes] : line.stations) {
    if (InterruptWatch::Interrupted()) break;
    const uint64_t noise = session.Watch().NoiseBytes();
    const uint64_t frames = session.Watch().StationFrames();
    const Outcome outcome = job(session, station, indexes);
    if (outcome.Ok()) {
      for (const size_t i : indexes) (*results)[i].done = true;
      continue;
    }
    Outcome plain = outcome;
    plain.note.clear();
    std::string text = DescribeFailure(plain);
    const std::string mismatch = ProtocolMismatch(line.port, outcome.code);
    if (!mismatch.empty()) {
      // A server of the other protocol: the same words as every other command.
      text = mismatch + " [" + text + "]";
    } else if (StationWasSilent(outcome) && !InterruptWatch::Interrupted()) {
      LineOptions options = inv.line;
      options.port = line.port;
      options.station = station;
      // A silent station is named by its own address.
      text = SilenceHint(options, session.Watch().NoiseBytes() - noise,
                         session.Watch().StationFrames() - frames, session.RoundTripMs()) +
             " [" + text + "]";
    }
    std::string names;
    for (const size_t i : indexes) names += (names.empty() ? "" : ", ") + items[i].name;
    const std::string where = line.name.empty() ? "" : " (line " + line.name + ")";
    for (const size_t i : indexes) (*results)[i].outcome = outcome;
    (*results)[indexes.front()].failure = text;
    (*results)[indexes.front()].failed = names + where;
  }
}

void IgnoreNotice(void*, const char*, const char*) {}

// Runs the lines: the own one on `own`, the others each on a session of its
// own, side by side. A line that does not open fails its items.
void RunLines(Session& own, const Invocation& inv, const std::vector<VariableLine>& lines,
              const StationJob& job, const std::vector<NamedItem>& items,
              std::vector<ItemResult>* results) {
  std::vector<std::unique_ptr<Session>> others(lines.size());
  std::vector<Session*> sessions(lines.size(), nullptr);
  std::vector<bool> open(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].name.empty()) {
      sessions[i] = &own;
      open[i] = true;
      continue;
    }
    LineOptions options = inv.line;
    options.port = lines[i].port;
    options.independent = true;
    options.portSlot = static_cast<int>(i) + 1;
    options.trace = false;
    others[i] = std::make_unique<Session>(options);
    others[i]->TakeFrameHook(false);
    sessions[i] = others[i].get();
    Outcome opened;
    std::string error;
    if (!others[i]->Open(&opened, &error) || !opened.Ok()) {
      if (opened.Ok()) opened.result = kiv::kResultFailed;
      const std::string text =
          error.empty() ? DescribeLineFailure(*others[i], lines[i].port, opened) : error;
      std::string names;
      for (const auto& [station, indexes] : lines[i].stations) {
        for (const size_t k : indexes) {
          names += (names.empty() ? "" : ", ") + items[k].name;
          (*results)[k].outcome = opened;
          (*results)[k].lineDown = lines[i].name;
        }
      }
      ItemResult& first = (*results)[lines[i].stations.front().second.front()];
      first.failure = text;
      first.failed = names + " (line " + lines[i].name + ")";
    } else {
      open[i] = true;
    }
  }
  if (lines.size() == 1) {
    if (open[0]) RunLine(*sessions[0], inv, lines[0], job, results, items);
  } else {
    // Notices of one line would reach another's session: the failures are
    // told per station instead.
    KivSetNoticeHandler(&IgnoreNotice, nullptr);
    InterruptWatch::SetHandler([&sessions] {
      for (Session* session : sessions) session->Manager().TerminateJob();
    });
    std::vector<std::thread> threads;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!open[i]) continue;
      threads.emplace_back([&, i] { RunLine(*sessions[i], inv, lines[i], job, results, items); });
    }
    for (auto& thread : threads) thread.join();
    InterruptWatch::SetHandler(nullptr);
  }
  for (auto& session : others) {
    if (session) session->Close();
  }
}

// The first failed job in the order of the items, and every failure's words.
bool AnyDone(const std::vector<ItemResult>& results) {
  for (const auto& result : results) {
    if (result.done) return true;
  }
  return false;
}

// The items are named unless one failure took them all.
Outcome Failures(const std::vector<ItemResult>& results, Report* report) {
  Outcome first;
  size_t failures = 0;
  bool anyDone = false;
  for (const auto& result : results) {
    failures += result.failure.empty() ? 0 : 1;
    anyDone = anyDone || result.done;
  }
  for (const auto& result : results) {
    if (!result.done && first.Ok()) first = result.outcome;
    if (result.failure.empty()) continue;
    report->failures.push_back(failures == 1 && !anyDone ? result.failure
                                                         : result.failed + ": " + result.failure);
  }
  return first;
}

// A failed job's share of an item's line: what stopped it, in short.
std::string ShortFailure(const ItemResult& result, uint8_t station) {
  if (!result.lineDown.empty()) return "the line " + result.lineDown + " did not open";
  if (StationWasSilent(result.outcome)) {
    return "station " + std::to_string(station) + " did not answer";
  }
  Outcome plain = result.outcome;
  plain.note.clear();
  return DescribeFailure(plain);
}

json FailedEntry(const NamedItem& item, uint8_t station, const ItemResult& result) {
  json entry = {{"item", FormatItem(item.block)},
                {"name", item.name},
                {"station", station},
                {"ok", false},
                {"returnCode", nullptr},
                {"value", nullptr},
                {"outcome", OutcomeJson(result.outcome)}};
  if (!item.line.empty()) entry["line"] = item.line;
  return entry;
}

bool PlanFor(const Invocation& inv, kivtools::TagFile* tags, std::vector<NamedItem>* items,
             std::vector<kivtools::EncodedValue>* values, std::vector<VariableLine>* lines,
             std::string* error) {
  if (!LoadTags(inv.tags, tags, error)) return false;
  const bool planned = inv.command == "read" ? ResolveAll(inv.items, *tags, items, error)
                                             : WritePlan(inv, *tags, items, values, error);
  return planned && PlanLines(inv, *tags, *items, lines, error);
}

}  // namespace

bool CheckVariables(const Invocation& inv, std::string* error) {
  kivtools::TagFile tags;
  std::vector<NamedItem> items;
  std::vector<kivtools::EncodedValue> values;
  std::vector<VariableLine> lines;
  return PlanFor(inv, &tags, &items, &values, &lines, error);
}

bool VariablesUseOtherLines(const Invocation& inv) {
  kivtools::TagFile tags;
  std::vector<NamedItem> items;
  std::vector<kivtools::EncodedValue> values;
  std::vector<VariableLine> lines;
  std::string error;
  if (!PlanFor(inv, &tags, &items, &values, &lines, &error)) return false;
  for (const auto& line : lines) {
    if (!line.name.empty()) return true;
  }
  return false;
}

Outcome ReadVariables(Session& session, const Invocation& inv, Report* report) {
  kivtools::TagFile tags;
  std::vector<NamedItem> items;
  std::vector<kivtools::EncodedValue> unused;
  std::vector<VariableLine> lines;
  std::string error;
  if (!PlanFor(inv, &tags, &items, &unused, &lines, &error)) return Usage(report, error);
  std::vector<ItemResult> results(items.size());
  const StationJob job = [&](Session& on, uint8_t station, const std::vector<size_t>& indexes) {
    std::vector<KivVarAdrBlock> blocks;
    for (const size_t i : indexes) blocks.push_back(items[i].block);
    JobData read(kJobReadVar);
    read.masterAddress = on.Master();
    read.stationAddress = station;
    read.data.readVar.varAddresses = blocks.data();
    read.data.readVar.varCount = static_cast<uint32_t>(blocks.size());
    Outcome outcome = on.JobOutcome(on.Manager().ReadVar(&read), read);
    if (outcome.Ok() && read.data.readVar.varValues == nullptr) outcome.result = 1;
    if (!outcome.Ok()) return outcome;
    for (size_t k = 0; k < indexes.size(); ++k) {
      // The records are byte-packed: their members are copied out first.
      const KivVarValueBlock& value = read.data.readVar.varValues[k];
      ItemResult& result = results[indexes[k]];
      result.bytes.assign(value.data, value.data + (value.data ? value.byteCount : 0));
      result.returnCode = value.returnCode;
      result.transportSize = value.transportSize;
      result.length = value.length;
    }
    return outcome;
  };
  RunLines(session, inv, lines, job, items, &results);
  const Outcome outcome = Failures(results, report);

  json values = json::array();
  std::vector<std::string> failed;
  for (size_t i = 0; i < items.size(); ++i) {
    const NamedItem& item = items[i];
    const ItemResult& result = results[i];
    const uint8_t station = StationOf(item, session.Station());
    if (!result.done) {
      values.push_back(FailedEntry(item, station, result));
      // When nothing came, the failure alone says it.
      if (AnyDone(results)) {
        report->lines.push_back(item.name + ": no value: " + ShortFailure(result, station));
      }
      continue;
    }
    const kivtools::DecodedValue decoded =
        kivtools::DecodeAs(item.type, result.transportSize, result.bytes, item.scale);
    const bool ok = result.returnCode == kivtools::kReturnOk;
    json entry = {{"item", FormatItem(item.block)},
                  {"returnCode", result.returnCode},
                  {"transportSize", result.transportSize},
                  {"length", result.length},
                  {"data", FormatHex(result.bytes, 0)},
                  {"name", item.name},
                  {"station", station},
                  {"ok", ok},
                  {"returnCodeText", kivtools::ReturnCodeText(result.returnCode)}};
    if (!item.line.empty() && inv.line.port.empty()) entry["line"] = item.line;
    if (decoded.text.empty()) {
      entry["value"] = nullptr;
    } else if (decoded.numeric) {
      entry["value"] = decoded.number;
    } else {
      entry["value"] = decoded.text;
    }
    if (!item.unit.empty()) entry["unit"] = item.unit;
    values.push_back(std::move(entry));
    const std::string code = "return code " + Hex8(result.returnCode) + " (" +
                             kivtools::ReturnCodeText(result.returnCode) + ")";
    if (ok) {
      report->lines.push_back(
          item.name + ": " + (decoded.text.empty() ? "(no value)" : decoded.text) +
          (item.unit.empty() ? "" : " " + item.unit) + "  (raw " +
          (result.bytes.empty() ? "none" : FormatHex(result.bytes)) + ", transport size " +
          std::to_string(result.transportSize) + ", length " + std::to_string(result.length) + ")");
    } else {
      report->lines.push_back(item.name + ": " + code);
      failed.push_back(item.name + ": " + code);
    }
  }
  report->json["values"] = values;
  if (!failed.empty()) {
    report->itemFailure = "read: " + std::to_string(failed.size()) + " of " +
                          Counted(items.size(), "item") + " failed: " + failed.front() +
                          (failed.size() > 1 ? ", ..." : "");
  }
  return outcome;
}

Outcome WriteVariables(Session& session, const Invocation& inv, Report* report) {
  kivtools::TagFile tags;
  std::vector<NamedItem> items;
  std::vector<kivtools::EncodedValue> encoded;
  std::vector<VariableLine> lines;
  std::string error;
  if (!PlanFor(inv, &tags, &items, &encoded, &lines, &error)) return Usage(report, error);
  std::vector<ItemResult> results(items.size());
  std::mutex answersGuard;
  std::vector<uint8_t> allResults;
  const StationJob job = [&](Session& on, uint8_t station, const std::vector<size_t>& indexes) {
    std::vector<KivVarAdrBlock> blocks;
    std::vector<KivVarValueBlock> values(indexes.size());
    for (size_t k = 0; k < indexes.size(); ++k) {
      const kivtools::EncodedValue& value = encoded[indexes[k]];
      blocks.push_back(items[indexes[k]].block);
      values[k].returnCode = 0;
      values[k].transportSize = value.transportSize;
      values[k].length = value.length;
      values[k].data = const_cast<uint8_t*>(value.bytes.data());
      values[k].byteCount = static_cast<uint8_t>(value.bytes.size());
    }
    JobData write(kJobWriteVar);
    write.masterAddress = on.Master();
    write.stationAddress = station;
    write.data.writeVar.varAddresses = blocks.data();
    write.data.writeVar.varValues = values.data();
    write.data.writeVar.varCount = static_cast<uint32_t>(blocks.size());
    const Outcome outcome = on.JobOutcome(on.Manager().WriteVar(&write), write);
    if (!outcome.Ok()) return outcome;
    const uint8_t* answers = write.data.writeVar.writeResults;
    const size_t count = answers != nullptr ? write.data.writeVar.writeResultCount : 0;
    {
      std::lock_guard<std::mutex> lock(answersGuard);
      allResults.insert(allResults.end(), answers, answers + count);
    }
    for (size_t k = 0; k < indexes.size() && count == indexes.size(); ++k) {
      results[indexes[k]].answer = answers[k];
    }
    return outcome;
  };
  RunLines(session, inv, lines, job, items, &results);
  const Outcome outcome = Failures(results, report);

  report->json["results"] = FormatHex(allResults, 0);
  json itemsJson = json::array();
  std::vector<std::string> failed;
  for (size_t i = 0; i < items.size(); ++i) {
    const NamedItem& item = items[i];
    const ItemResult& result = results[i];
    const uint8_t station = StationOf(item, session.Station());
    if (!result.done) {
      itemsJson.push_back(FailedEntry(item, station, result));
      if (AnyDone(results)) {
        report->lines.push_back(item.name + ": not written: " + ShortFailure(result, station));
      }
      continue;
    }
    json entry = {{"name", item.name},
                  {"item", FormatItem(item.block)},
                  {"station", station},
                  {"value", FormatHex(encoded[i].bytes, 0)},
                  {"transportSize", encoded[i].transportSize}};
    if (!item.line.empty() && inv.line.port.empty()) entry["line"] = item.line;
    if (result.answer < 0) {
      entry["returnCode"] = nullptr;
      report->lines.push_back(item.name +
                              ": written; the station's answer does not have one "
                              "byte per item: " +
                              FormatHex(allResults));
    } else {
      const auto code = static_cast<uint8_t>(result.answer);
      entry["returnCode"] = code;
      entry["returnCodeText"] = kivtools::ReturnCodeText(code);
      entry["ok"] = code == kivtools::kReturnOk;
      const std::string text =
          "station answered " + Hex8(code) + " (" + kivtools::ReturnCodeText(code) + ")";
      report->lines.push_back(item.name + ": " + text);
      if (code != kivtools::kReturnOk) failed.push_back(item.name + ": " + text);
    }
    itemsJson.push_back(std::move(entry));
  }
  report->json["items"] = std::move(itemsJson);
  if (!failed.empty()) {
    report->itemFailure = "write: " + std::to_string(failed.size()) + " of " +
                          Counted(items.size(), "item") + " failed: " + failed.front() +
                          (failed.size() > 1 ? ", ..." : "");
  }
  return outcome;
}

}  // namespace kivcli
