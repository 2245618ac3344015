/*
 * Runs a simulated station inside the tool's own process and fills it with demo variables, a demo
 * block and what the simulation options name. Start keeps a fixed order: build the station from
 * the line options, preload it, open its pseudo-terminal, then set it running and hand back the
 * path. A failed preload or open drops the station, so Stop and Violations then find none. Stop
 * leaves the station object in place, so Violations can still be read afterwards.
 */
#include "CliEmbeddedStation.h"

#include <algorithm>

#include "CliValues.h"
#include "Station.h"

namespace kivcli {

const char* const DemoContent::kBlockName = "DEMO";
const char* const DemoContent::kCopyName = "DEMOCOPY";

// Built on the first call and kept until the program ends, so the reference stays valid. Preload
// pairs values with these entries by position: a new order here needs the same change there.
const std::vector<std::string>& DemoContent::Items() {
  static const std::vector<std::string> items = {
      "10 08 00 01 00 00 00 00 00 00",  // a 16-bit counter
      "10 08 00 02 00 00 00 00 00 00",  // a text
  };
  return items;
}

const std::vector<DemoContent::Changing>& DemoContent::ChangingItems() {
  static const std::vector<Changing> items = {
      {"10 08 00 03 00 00 00 00 00 00", "sine(20,5,60)", 7},        // a real: 20 +- 5, a minute
      {"10 08 00 04 00 00 00 00 00 00", "ramp(0,30,30)", 4},        // 0 to 30 in 30 s, again
      {"10 08 00 05 00 00 00 00 00 00", "walk(10,1,0,30,500)", 5},  // a random walk
  };
  return items;
}

std::vector<uint8_t> DemoContent::Block() {
  // Long enough for several segments, so that the progress bar moves.
  std::vector<uint8_t> block(2000);
  // The i / 256 term shifts the pattern by one for each 256 bytes: byte 0 is 0, byte 256 is 1792 +
  // 1, cut to 1. Without it the values would repeat every 256 bytes and a misplaced stretch could
  // go unnoticed.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return block;
}

EmbeddedStation::EmbeddedStation() = default;

// Defined here, where Station is a complete type, because the unique_ptr member has to delete it.
EmbeddedStation::~EmbeddedStation() {
  Stop();
}

namespace {

bool Preload(kivsim::Station* station, const LineOptions& line, std::string* error) {
  // The station keys its variables by the item's bytes as they go on the wire.
  auto setVar = [&](const std::string& text, const kivsim::Bytes& value, uint8_t size) {
    KivVarAdrBlock item;
    if (!ParseItem(text, &item, error)) return;
    // The spec and length bytes come before the address: 8 address bytes give a key of 10.
    kivsim::Bytes key(item.addressLength + 2u);
    key[0] = item.itemSpec;
    key[1] = item.addressLength;
    std::copy(item.address, item.address + item.addressLength, key.begin() + 2);
    station->SetVar(key, value, size);
  };
  setVar(DemoContent::Items()[0], {0x12, 0x34}, kTransportSizeBits);  // 16 bits
  setVar(DemoContent::Items()[1], {'k', 'i', 'v'}, 9);                // 3 bytes
  // Variables that change with time, for watch and plot.
  for (const auto& changing : DemoContent::ChangingItems()) {
    KivVarAdrBlock item;
    if (!ParseItem(changing.item, &item, error)) return false;
    kivsim::Bytes key(item.addressLength + 2u);
    key[0] = item.itemSpec;
    key[1] = item.addressLength;
    std::copy(item.address, item.address + item.addressLength, key.begin() + 2);
    if (!station->SetVarFunction(key, changing.function, changing.transportSize, error)) {
      return false;
    }
  }
  const std::string name = DemoContent::kBlockName;
  station->SetBlock(kivsim::Bytes(name.begin(), name.end()), DemoContent::Block());

  if (!line.simVars.empty() && !station->LoadVars(line.simVars, error)) {
    *error = "--sim-vars " + line.simVars + ": " + *error;
    return false;
  }
  for (const auto& entry : line.simBlocks) {
    // The first '=' splits the entry, so the file name may hold more of them: A=b=c loads file b=c
    // as block A. An empty block name is refused.
    const size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) {
      *error = "--sim-block " + entry + ": not NAME=FILE";
      return false;
    }
    const std::string blockName = entry.substr(0, equals);
    if (!station->LoadBlock(kivsim::Bytes(blockName.begin(), blockName.end()),
                            entry.substr(equals + 1), error)) {
      *error = "--sim-block " + entry + ": " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace

std::string EmbeddedStation::Start(const LineOptions& line, std::string* error) {
  kivsim::Station::Options options;
  options.address = static_cast<uint8_t>(line.station);
  options.expectedMaster = static_cast<int>(line.master);
  options.modem = line.modem;
  options.crcMode = line.modem && line.crc;
  options.paceBaud = line.simPace;
  options.logLimit = 1000;  // a watch runs for hours: the frame log stays small
  station_ = std::make_unique<kivsim::Station>(options);
  if (!Preload(station_.get(), line, error)) {
    station_.reset();
    return {};
  }
  std::string path = station_->OpenPty();
  if (path.empty()) {
    *error = "the embedded station could not open a pseudo-terminal";
    station_.reset();
    return {};
  }
  station_->Start();
  return path;
}

void EmbeddedStation::Stop() {
  if (station_) station_->Stop();
}

std::vector<std::string> EmbeddedStation::Violations() const {
  std::vector<std::string> lines;
  if (!station_) return lines;
  for (const auto& violation : station_->Violations()) {
    lines.push_back(violation.rule + ": " + violation.detail);
  }
  return lines;
}

}  // namespace kivcli
