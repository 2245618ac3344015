// Soak run: many mixed jobs through one manager against the simulated station,
// about one in a hundred with a fault of the fault matrix injected. Every job's
// outcome must be the one its fault (or its absence) calls for, and resident
// memory and open descriptors must stay flat.
//
//   kiv_soak [--jobs N] [--fault-percent P] [--seed S] [--verbose]
//
// Exit status 0 when every job matched and nothing grew, 1 otherwise, 64 for
// bad arguments.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ConfigData.h"
#include "FaultCells.h"
#include "KivErrors.h"
#include "KivManager.h"
#include "RobustJobs.h"
#include "Station.h"

namespace {

constexpr int kPort = 11;  // "COM12"

long ResidentKiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

int OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

struct Options {
  long jobs = 10000;
  double faultPercent = 1.0;
  unsigned seed = 1;
  bool verbose = false;
};

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--jobs" && hasValue) {
      o->jobs = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--fault-percent" && hasValue) {
      o->faultPercent = std::strtod(argv[++i], nullptr);
    } else if (a == "--seed" && hasValue) {
      o->seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--verbose") {
      o->verbose = true;
    } else {
      return false;
    }
  }
  return o->jobs > 0 && o->faultPercent >= 0 && o->faultPercent <= 100;
}

// Small timing values, so that a failed job costs little beyond the manager's
// own pauses.
void UseSoakTiming(ConfigData& config) {
  TimingData& t = *config.timing;
  t.idleSleep = 1;
  t.lockTimeout = 200;
  t.ackTimeout = 100;
  t.responseTimeout = 100;
  t.pollInterval = 1;
  t.bodyTimeout = 100;
  t.sendTimeout = 200;
  t.statusTimeout = 100;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines as they come
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr, "usage: kiv_soak [--jobs N] [--fault-percent P] [--seed S] [--verbose]\n");
    return 64;
  }
  kivsim::Station station;
  const std::string path = station.OpenPty();
  if (path.empty()) {
    std::fprintf(stderr, "kiv_soak: no pseudo-terminal\n");
    return 1;
  }
  robust::PrepareStation(station);
  station.Start();
  KivMapComPort(kPort, path.c_str());

  CKivManager manager;
  ConfigData* config = nullptr;
  manager.GetPointerToConfigData(&config);
  UseSoakTiming(*config);
  config->comConfig->portNumber = kPort;
  config->comConfig->parityIndex = 0;  // a pseudo-terminal has no parity
  if (manager.EstablishConnection() != 0) {
    std::fprintf(stderr, "kiv_soak: EstablishConnection failed, last error %u\n",
                 manager.GetLastKivError());
    return 1;
  }

  std::vector<robust::Cell> cells;
  for (const robust::Cell& c : robust::AllCells())
    if (!c.crc) cells.push_back(c);
  std::mt19937 random(o.seed);
  std::uniform_int_distribution<size_t> pickService(0, std::size(robust::kAllServices) - 1);
  std::uniform_int_distribution<size_t> pickCell(0, cells.size() - 1);
  std::uniform_real_distribution<double> percent(0.0, 100.0);

  const auto start = std::chrono::steady_clock::now();
  long faulted = 0, failedAsExpected = 0, mismatches = 0;
  long rssWarm = -1, rssMax = 0;
  int fdsWarm = -1, fdsMax = 0;
  const long warmUp = o.jobs / 10;
  for (long n = 0; n < o.jobs; ++n) {
    const bool fault = percent(random) < o.faultPercent;
    const robust::Cell* cell = fault ? &cells[pickCell(random)] : nullptr;
    const robust::Service service =
        cell ? cell->service : robust::kAllServices[pickService(random)];
    if (cell) robust::ApplyCell(station, *cell);
    robust::HostJob job(service, static_cast<uint32_t>(n));
    const int result = job.Run(manager);
    const int expected = cell ? cell->result : 0;
    const uint32_t status = job.record().status;
    std::string why;
    if (result != expected) {
      why = "result " + std::to_string(result) + ", expected " + std::to_string(expected);
    } else if (result == 0) {
      why = job.CheckDone(station);
    } else if (result != kiv::kResultRefused && status != cell->code) {
      why = "status " + std::to_string(status) + ", expected " + std::to_string(cell->code);
    } else if (result == kiv::kResultRefused && (job.record().errorClass != cell->errorClass ||
                                                 job.record().errorCode != cell->errorCode)) {
      why = "error bytes differ from the station's";
    }
    if (cell) robust::RevertCell(station);
    faulted += cell ? 1 : 0;
    failedAsExpected += why.empty() && result != 0 ? 1 : 0;
    if (!why.empty()) {
      ++mismatches;
      std::printf("job %ld %s%s%s: %s (status %u)\n", n, robust::ServiceName(service),
                  cell ? " with " : "", cell ? cell->name.c_str() : "", why.c_str(), status);
    }
    // The station logs every frame; what the master does is the matter here.
    if (n % 100 == 0) station.ClearLog();
    if (n == warmUp) {
      rssWarm = ResidentKiB();
      fdsWarm = OpenDescriptors();
    }
    if (n > warmUp && n % 100 == 0) {
      rssMax = std::max(rssMax, ResidentKiB());
      fdsMax = std::max(fdsMax, OpenDescriptors());
    }
    if (o.verbose && n % 1000 == 0)
      std::printf("%ld jobs, %ld faulted, %ld mismatches, %ld KiB, %d descriptors\n", n, faulted,
                  mismatches, ResidentKiB(), OpenDescriptors());
  }
  manager.EndConnection();
  const long rssEnd = ResidentKiB();
  const int fdsEnd = OpenDescriptors();
  rssMax = std::max(rssMax, rssEnd);
  fdsMax = std::max(fdsMax, fdsEnd);
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto violations = station.Violations();
  for (const auto& v : violations)
    std::printf("station: %s: %s\n", v.rule.c_str(), v.detail.c_str());

  // Memory may settle a little after the warm-up (allocator pools); descriptors
  // may not move at all.
  // Under a sanitizer, freed memory waits in its quarantine and resident size
  // says nothing about leaks; the sanitizer's own leak check covers them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const bool checkRss = false;
#else
  const bool checkRss = true;
#endif
  const long rssAllowance = 2048;
  const bool rssFlat = !checkRss || rssWarm < 0 || rssMax - rssWarm <= rssAllowance;
  const bool fdsFlat = fdsWarm < 0 || fdsMax == fdsWarm;
  std::printf(
      "kiv_soak: %ld jobs in %.1f s, %ld with a fault, %ld failed as their fault called for, %ld "
      "mismatches; resident %ld KiB after warm-up, at most %ld KiB (allowed +%ld); descriptors %d "
      "after warm-up, at most %d; %zu broken rules\n",
      o.jobs, seconds, faulted, failedAsExpected, mismatches, rssWarm, rssMax, rssAllowance,
      fdsWarm, fdsMax, violations.size());
  station.Stop();
  KivMapComPort(kPort, nullptr);
  return mismatches == 0 && rssFlat && fdsFlat && violations.empty() ? 0 : 1;
}
