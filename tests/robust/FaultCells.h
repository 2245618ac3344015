// The cells of the fault matrix: every fault the simulated station can inject,
// in every phase of every service, with the result class and code the job
// must end with. Shared by the matrix test and the soak program; needs no
// test framework.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ConfigData.h"
#include "KivErrors.h"
#include "RobustJobs.h"
#include "SimFaults.h"
#include "Station.h"

namespace robust {

using kivsim::Fault;
using kivsim::FaultKind;

// Where a fault is bound, in the station's count of the master's requests.
enum class Where {
  kAnswer,          // the station's answer to master request `at`
  kStationRequest,  // the station's segment request after master request `at`
  kStationEnd,      // the station's end request after master request `at`
  kMasterAnswer,    // the master's answer `at` to a station request
  kStatus,          // FDL status request `at`
};

struct Phase {
  const char* name;
  uint32_t at;
  Where where;
  bool stationOnly = false;  // first segment request: spare the begin answer
};

std::vector<Phase> PhasesOf(Service s) {
  switch (s) {
    case Service::kUpload:
    case Service::kMsDownload:
      return {{"begin", 1, Where::kAnswer},
              {"segment1", 2, Where::kAnswer},
              {"segment2", 3, Where::kAnswer},
              {"end", 4, Where::kAnswer}};
    case Service::kTdDownload:
      return {{"begin", 1, Where::kAnswer},
              {"segmentRequest1", 1, Where::kStationRequest, true},
              {"segmentAnswer1", 2, Where::kMasterAnswer},
              {"segmentRequest2", 2, Where::kStationRequest},
              {"segmentAnswer2", 3, Where::kMasterAnswer},
              {"endRequest", 3, Where::kStationEnd},
              {"endAnswer", 4, Where::kMasterAnswer}};
    case Service::kFdlStatus: return {{"status", 1, Where::kStatus}};
    default: return {{"request", 1, Where::kAnswer}};
  }
}

// How the station is told to go wrong beyond its fault script.
enum class Tweak { kNone, kBadMarker, kErrorSegment, kEndStatus };

struct Cell {
  std::string name;
  Service service = Service::kReadVar;
  bool crc = false;
  std::optional<Fault> fault;
  Tweak tweak = Tweak::kNone;
  uint32_t tweakSegment = 0;
  int result = 0;  // 0: the fault is absorbed and the job succeeds
  uint32_t code = 0;
  uint8_t errorClass = 0, errorCode = 0;  // result 4
};

struct Outcome {
  int result;
  uint32_t code;
};

// One fault kind and what it gives in each kind of phase; nullopt where the
// fault cannot reach that phase.
struct FaultSpec {
  const char* name;
  Fault fault;
  std::optional<Outcome> answer, stationRequest, stationEnd;
};

Fault With(FaultKind kind, uint32_t amount = 0) {
  return Fault::Of(kind, 0, amount);
}

constexpr Outcome kOk{0, 0};
constexpr Outcome Fails(uint32_t code) {
  return {kiv::kResultFailed, code};
}

// Timing of the matrix (UseFastTiming): 2 sends and 2 tolerated silent polls.
std::vector<FaultSpec> PlainFaults() {
  const Outcome startBad{kiv::kResultTimeout, kiv::kErrReadWait};
  return {
      {"noack1", Fault::NoAck(1), kOk, std::nullopt, std::nullopt},
      {"noackAll", Fault::NoAck(2), Fails(kiv::kErrRequestRepeats), std::nullopt, std::nullopt},
      {"busy", Fault::Busy(3), kOk, kOk, kOk},
      {"silentTolerated", Fault::Silent(2), kOk, kOk, kOk},
      {"silent", Fault::Silent(3), Fails(kiv::kErrMaxPollTimeouts), Fails(kiv::kErrMaxPollTimeouts),
       Fails(kiv::kErrMaxPollTimeouts)},
      {"never", With(FaultKind::kNeverAnswer), Fails(kiv::kErrMaxPollTimeouts),
       Fails(kiv::kErrMaxPollTimeouts), Fails(kiv::kErrMaxPollTimeouts)},
      {"badfcs", With(FaultKind::kBadFcs), Fails(kiv::kErrFcs), Fails(kiv::kErrFcs),
       Fails(kiv::kErrFcs)},
      {"badend", With(FaultKind::kBadEnd), Fails(kiv::kErrEndDelimiter),
       Fails(kiv::kErrEndDelimiter), Fails(kiv::kErrEndDelimiter)},
      {"badda", With(FaultKind::kBadDa), Fails(kiv::kErrAddress), Fails(kiv::kErrAddress),
       Fails(kiv::kErrAddress)},
      {"badsa", With(FaultKind::kBadSa), Fails(kiv::kErrAddress), Fails(kiv::kErrAddress),
       Fails(kiv::kErrAddress)},
      // The station's own requests carry a reference nobody compares.
      {"stale", With(FaultKind::kStalePduRef), Fails(kiv::kErrPduReference), std::nullopt,
       std::nullopt},
      {"badpid", With(FaultKind::kBadProtocolId), Fails(kiv::kErrProtocolId),
       Fails(kiv::kErrProtocolId), Fails(kiv::kErrProtocolId)},
      // A malformed start: result 3 from the poll, except that the end phase of
      // the target-driven download reports every failed poll as 1.
      {"le", With(FaultKind::kLeMismatch), startBad, startBad, Fails(kiv::kErrReadWait)},
      {"oversize", With(FaultKind::kOversizeLe), startBad, startBad, Fails(kiv::kErrReadWait)},
      {"truncate", With(FaultKind::kTruncate),
       Outcome{kiv::kResultBodyTimeout, kiv::kErrBodyTimeout},
       Outcome{kiv::kResultBodyTimeout, kiv::kErrBodyTimeout},
       Outcome{kiv::kResultBodyTimeout, kiv::kErrBodyTimeout}},
      {"noise", With(FaultKind::kNoise), kOk, kOk, kOk},
      // The station's requests (PDU type 1) carry no error bytes.
      {"error", Fault::Error(0x81, 0x04), Outcome{kiv::kResultRefused, 0}, std::nullopt,
       std::nullopt},
      {"wrongfc", With(FaultKind::kWrongFc), Fails(kiv::kErrAnswerFc), Fails(kiv::kErrAnswerFc),
       Fails(kiv::kErrAnswerFc)},
      // Not an answer's PDU type (2); the station's requests keep their codes.
      {"pdutype", With(FaultKind::kPduType), Fails(kiv::kErrAnswerType),
       Fails(kiv::kErrSegmentPduType), Fails(kiv::kErrAnswerFc)},
      // A parameter length raised by 0x4000 (FCS intact) runs past any frame.
      {"plen", With(FaultKind::kParamLength), Fails(kiv::kErrParameterLength),
       Fails(kiv::kErrParameterLength), Fails(kiv::kErrParameterLength)},
  };
}

std::vector<FaultSpec> CrcFaults() {
  const Outcome noTrailer{kiv::kResultBodyTimeout, kiv::kErrBodyTimeout};
  return {
      {"badcrc", With(FaultKind::kBadCrc), Fails(kiv::kErrCrc), Fails(kiv::kErrCrc),
       Fails(kiv::kErrCrc)},
      {"nocrc", With(FaultKind::kNoCrc), noTrailer, noTrailer, noTrailer},
  };
}

Outcome ForService(Service s, Outcome o) {
  o.result = CycleResult(s, o.result);
  return o;
}

std::string CellName(bool crc, Service s, const char* phase, const char* fault) {
  return std::string(crc ? "crc_" : "") + ServiceName(s) + "_" + phase + "_" + fault;
}

void AddFaultCells(std::vector<Cell>& cells, bool crc, const std::vector<FaultSpec>& specs) {
  for (Service s : kAllServices) {
    for (const Phase& p : PhasesOf(s)) {
      for (const FaultSpec& spec : specs) {
        std::optional<Outcome> o;
        if (p.where == Where::kAnswer) o = spec.answer;
        if (p.where == Where::kStationRequest) o = spec.stationRequest;
        if (p.where == Where::kStationEnd) o = spec.stationEnd;
        // DE2 answers carry no error bytes.
        if (s == Service::kDE2 && spec.fault.kind == FaultKind::kErrorBytes) o.reset();
        if (!o) continue;
        // In CRC mode the station sends its first segment request right behind
        // the begin answer: the first bytes of that request are read as the
        // missing trailer.
        if (s == Service::kTdDownload && p.where == Where::kAnswer &&
            spec.fault.kind == FaultKind::kNoCrc)
          o = Fails(kiv::kErrCrc);
        Cell c;
        c.name = CellName(crc, s, p.name, spec.name);
        c.service = s;
        c.crc = crc;
        c.fault = spec.fault;
        c.fault->atRequest = p.at;
        c.fault->stationRequestsOnly = p.stationOnly;
        const Outcome out = ForService(s, *o);
        c.result = out.result;
        c.code = out.code;
        // The setup exchange leaves the record's error bytes as they were.
        if (out.result == kiv::kResultRefused && s != Service::kAssociation) {
          c.errorClass = spec.fault.value1;
          c.errorCode = spec.fault.value2;
        }
        cells.push_back(c);
      }
    }
  }
}

std::vector<Cell> AllCells() {
  std::vector<Cell> cells;
  AddFaultCells(cells, false, PlainFaults());
  AddFaultCells(cells, true, CrcFaults());

  // The master's answers in a target-driven download: one lost short
  // acknowledgement is sent again, all lost fail the job.
  for (const Phase& p : PhasesOf(Service::kTdDownload)) {
    if (p.where != Where::kMasterAnswer) continue;
    for (const auto& [name, sends, outcome] :
         {std::tuple<const char*, uint32_t, Outcome>{"noack1", 1, kOk},
          {"noackAll", 2, Fails(kiv::kErrNoShortAck)}}) {
      Cell c;
      c.name = CellName(false, Service::kTdDownload, p.name, name);
      c.service = Service::kTdDownload;
      c.fault = Fault::NoAck(sends, p.at);
      c.result = outcome.result;
      c.code = outcome.code;
      cells.push_back(c);
    }
  }

  // The link status: one silent attempt is tolerated, two are not; a short
  // acknowledgement is skipped and the attempt counts as silent.
  struct StatusRow {
    const char* name;
    FaultKind kind;
    uint32_t requests;
    Outcome outcome;
  };
  for (const StatusRow& r :
       {StatusRow{"statusSilent1", FaultKind::kStatusSilent, 1, kOk},
        {"statusSilent", FaultKind::kStatusSilent, 2, Fails(kiv::kErrMaxPollTimeouts)},
        {"statusAck1", FaultKind::kStatusShortAck, 1, kOk},
        {"statusAck", FaultKind::kStatusShortAck, 2, Fails(kiv::kErrMaxPollTimeouts)},
        {"statusBadEnd", FaultKind::kStatusBadEnd, 1, Fails(kiv::kErrLinkStatusFailed)}}) {
    Cell c;
    c.name = CellName(false, Service::kFdlStatus, "status", r.name);
    c.service = Service::kFdlStatus;
    c.fault = Fault::Of(r.kind, 1);
    c.fault->requests = r.requests;
    c.result = r.outcome.result;
    c.code = r.outcome.code;
    cells.push_back(c);
  }

  // Faults of the station's transfer applications, per segment.
  for (uint32_t segment = 1; segment <= kSegments; ++segment) {
    const std::string n = std::to_string(segment);
    Cell marker;
    marker.name = "Upload_segment" + n + "_badMarker";
    marker.service = Service::kUpload;
    marker.tweak = Tweak::kBadMarker;
    marker.tweakSegment = segment;
    marker.result = kiv::kResultFailed;
    marker.code = kiv::kErrDataMarker;
    cells.push_back(marker);
    Cell refused = marker;
    refused.name = "Upload_segment" + n + "_refused";
    refused.tweak = Tweak::kErrorSegment;
    refused.result = kiv::kResultRefused;
    refused.code = 0;
    refused.errorClass = 0x81;
    refused.errorCode = 0x04;
    cells.push_back(refused);
  }
  Cell endStatus;
  endStatus.name = "TdDownload_endRequest_status";
  endStatus.service = Service::kTdDownload;
  endStatus.tweak = Tweak::kEndStatus;
  endStatus.result = kiv::kResultRefused;
  endStatus.errorClass = 0x80;
  endStatus.errorCode = 0x01;
  cells.push_back(endStatus);
  return cells;
}

// The longest a job may take: each phase may spend its whole budget of sends,
// silent polls and body wait, and a failure adds the manager's fixed pause and
// the line reset (a modem line hangs up and dials again).
int64_t JobBoundMs(const ConfigData& config, Service s, bool failed) {
  const TimingData& t = *config.timing;
  const bool modem = config.comConfig->modem;
  const int64_t answer = modem ? t.modemResponseTimeout : t.responseTimeout;
  const int64_t phase = int64_t{t.maxRequestRepeats} * t.ackTimeout +
                        (int64_t{t.maxPollTimeouts} + 1) * answer + t.bodyTimeout +
                        int64_t{t.maxResponseRepeats} * t.ackTimeout;
  const int phases = PhasesOf(s).size() > 1 ? 2 + kSegments : 1;
  const int64_t reset = 3000 + 1000 + (modem ? 2 * int64_t{t.modemConnectTimeout} : 0);
  return phase + phases * 200 + (failed ? reset : 0) + 500;
}

// Sets the station up for a cell whose phases count from the station's
// request counts now (so that a cell can follow other jobs on the same line).
inline void ApplyCell(kivsim::Station& station, const Cell& c) {
  kivsim::StationOptions o = station.GetOptions();
  switch (c.tweak) {
    case Tweak::kBadMarker: o.upload.badMarkerSegment = c.tweakSegment; break;
    case Tweak::kErrorSegment: o.upload.errorSegment = c.tweakSegment; break;
    case Tweak::kEndStatus: o.download.endStatus = {{0x80, 0x01}}; break;
    case Tweak::kNone: break;
  }
  station.SetOptions(o);
  if (!c.fault) return;
  Fault f = *c.fault;
  const bool status = f.kind == FaultKind::kStatusSilent || f.kind == FaultKind::kStatusShortAck ||
                      f.kind == FaultKind::kStatusBadEnd;
  f.atRequest += status ? station.StatusRequestCount() : station.RequestCount();
  station.AddFault(f);
}

// Undoes ApplyCell.
inline void RevertCell(kivsim::Station& station) {
  station.ClearFaults();
  kivsim::StationOptions o = station.GetOptions();
  o.upload.badMarkerSegment = 0;
  o.upload.errorSegment = 0;
  o.download.endStatus = {{0, 0}};
  station.SetOptions(o);
}

}  // namespace robust
