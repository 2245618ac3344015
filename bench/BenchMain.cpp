// kiv_bench: Google Benchmark's flags, and two of its own:
//   --smoke   small blocks, one iteration each: proves every benchmark works
//   --table   after the run, one table of figure, bound, ratio, target, met
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchReport.h"

namespace kivbench {

namespace {

// Function-local, so the defaults are built on the first call, whichever of RunScale and
// SetRunScale makes it.
Scale& MutableScale() {
  static Scale scale;
  return scale;
}

// Shows the runs as the chosen display reporter does and keeps them for the table.
class TableReporter : public benchmark::BenchmarkReporter {
 public:
  explicit TableReporter(benchmark::BenchmarkReporter* inner) : inner_(inner) {}

  bool ReportContext(const Context& context) override {
    // The library sets its streams on this wrapper, so they are passed on before the inner
    // reporter prints its context.
    inner_->SetOutputStream(&GetOutputStream());
    inner_->SetErrorStream(&GetErrorStream());
    return inner_->ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    inner_->ReportRuns(runs);
    // Copied, because PrintTable reads them after RunSpecifiedBenchmarks has returned.
    runs_.insert(runs_.end(), runs.begin(), runs.end());
  }
  void Finalize() override { inner_->Finalize(); }

  void PrintTable(std::FILE* out) const {
    std::fprintf(out, "\n| Benchmark | Figure | Bound | Ratio | Target | Met |\n");
    std::fprintf(out, "|---|---:|---:|---:|---|---|\n");
    for (const Run& run : runs_) {
      const std::string name = Trimmed(run.benchmark_name());
      // Tested before the counters are touched: a failed run may have stopped before Report set
      // them.
      if (run.error_occurred) {
        std::fprintf(out, "| %s | failed: %s | | | | no |\n", name.c_str(),
                     run.error_message.c_str());
        continue;
      }
      const auto figure = run.counters.find("figure");
      if (figure == run.counters.end()) continue;  // a CPU benchmark of the frame code
      const std::string& label = run.report_label;
      // Undoes the join in Report: "ms; ratio >= 0.95" gives the unit "ms" and the target "ratio
      // >= 0.95". Without a separator the whole label becomes the unit.
      const size_t semicolon = label.find("; ");
      const std::string unit = label.substr(0, semicolon);
      const std::string target = semicolon == std::string::npos ? "" : label.substr(semicolon + 2);
      // at() throws on a missing counter, so code that sets figure must also set bound, ratio and
      // met, as Report does.
      const double met = run.counters.at("met").value;
      std::fprintf(out, "| %s | %.2f %s | %.2f %s | %.3f | %s | %s |\n", name.c_str(),
                   figure->second.value, unit.c_str(), run.counters.at("bound").value, unit.c_str(),
                   run.counters.at("ratio").value, target.c_str(),
                   met < 0 ? "-" : (met > 0 ? "yes" : "NO"));
    }
  }

 private:
  // Without the "/iterations:N/real_time" that the registration adds.
  static std::string Trimmed(std::string name) {
    // "PacedJob/ReadVar_1/9600/iterations:40/real_time" becomes "PacedJob/ReadVar_1/9600". The
    // first erase already runs to the end; the second serves names without an iteration count.
    const size_t at = name.find("/iterations:");
    if (at != std::string::npos) name.erase(at);
    const size_t real = name.find("/real_time");
    if (real != std::string::npos) name.erase(real);
    return name;
  }

  std::unique_ptr<benchmark::BenchmarkReporter> inner_;
  std::vector<Run> runs_;
};

}  // namespace

const Scale& RunScale() {
  return MutableScale();
}

void SetRunScale(const Scale& scale) {
  MutableScale() = scale;
}

}  // namespace kivbench

int main(int argc, char** argv) {
  kivbench::Scale scale;
  bool table = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      scale.smoke = true;
      scale.transferBytes = 2 * 1024;
      scale.memoryBytes = 64 * 1024;
      scale.jobIterations = 1;
      scale.failureIterations = 1;
    } else if (std::strcmp(argv[i], "--table") == 0) {
      table = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  kivbench::SetRunScale(scale);
  kivbench::RegisterJobBenchmarks();
  kivbench::RegisterTransferBenchmarks();
  kivbench::RegisterLinesBenchmarks();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kivbench::TableReporter reporter(benchmark::CreateDefaultDisplayReporter());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (table) reporter.PrintTable(stdout);
  benchmark::Shutdown();
  return 0;
}
