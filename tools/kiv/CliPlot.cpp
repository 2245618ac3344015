/*
 * Turns a watch log into a picture. RunPlot reads the log row by row into two tab-separated files
 * in a temporary folder, one holding the values and one the times of failed samples, and gathers
 * row counts, the time span and which items have numbers in a PlotData. Script builds the gnuplot
 * program from these figures, so it can run only once the whole log has been read. RunPlot then
 * runs gnuplot in that folder and copies the result to the requested path; WorkFolder deletes the
 * folder whichever way RunPlot returns.
 */
#include "CliPlot.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <kiv/KivErrors.h>
#include "CliLog.h"
#include "CliOptions.h"
#include "CliReport.h"
#include "CliSystem.h"

namespace kivcli {

namespace {

namespace fs = std::filesystem;

// The gnuplot script never holds a text from outside (names of files or
// items): it refers to fixed names in its own folder, and the items' names
// reach the chart as column headers of the data, which gnuplot takes as text.
const char* const kDataFile = "data.tsv";
const char* const kFailedFile = "failed.tsv";
const char* const kScriptFile = "plot.gp";

// Hands the status back so that a caller can report and leave in a single return statement.
int Fail(int status, const std::string& text) {
  std::fprintf(stderr, "kiv: plot: %s\n", text.c_str());
  return status;
}

// A header cell of the data: no tab, line break or double quote inside.
std::string HeaderCell(const std::string& name) {
  std::string cell = name;
  for (char& c : cell) {
    // A tab would shift the later columns, a line break would end the header row, and a quote
    // would close the cell early.
    if (c == '\t' || c == '\n' || c == '\r' || c == '"') c = ' ';
  }
  return "\"" + cell + "\"";
}

// The limits are exclusive: a span of exactly 600 s still shows seconds, while 3600 s gives hours
// and minutes. A single sample spans 0 s and shows seconds.
std::string TimeFormatFor(double spanSeconds) {
  if (spanSeconds > 2 * 86400) return "%m-%d %H:%M";
  if (spanSeconds > 600) return "%H:%M";
  return "%H:%M:%S";
}

// first and last are the times of the first and last row in log order, not a minimum and maximum,
// and mean nothing while rows is 0.
struct PlotData {
  size_t rows = 0;
  size_t failed = 0;
  double first = 0, last = 0;
  std::vector<bool> numeric;  // per item: it has a number somewhere
};

// Needs data.numeric to be as long as names and at least one true entry in it; otherwise the plot
// command could end up without a curve. RunPlot returns earlier in that case.
std::string Script(const std::string& format, const std::vector<std::string>& names,
                   const PlotData& data) {
  const bool svg = format == "svg";
  std::string script;
  script += svg ? "set terminal svg size 1000,560 font 'Sans,12' background rgb 'white'\n"
                : "set terminal pngcairo size 1000,560 font 'Sans,10' background rgb 'white'\n";
  script += std::string("set output 'trend.") + format + "'\n";
  // noenhanced keeps an underscore or caret in an item name from being typeset as a subscript or
  // superscript. The time format %s reads seconds since the epoch. The second y axis runs from 0
  // to 1, so a failure mark of height 1 fills the chart whatever the items' values are.
  script +=
      "set termoption noenhanced\n"
      "set datafile separator tab\n"
      "set xdata time\n"
      "set timefmt '%s'\n";
  script += "set format x '" + TimeFormatFor(data.last - data.first) + "'\n";
  script +=
      "set xlabel 'local time'\n"
      "set grid\n"
      "set key below\n"
      "set y2range [0:1]\n"
      "unset y2tics\n";
  if (data.rows == 1) {
    // One sample spans no time: a minute around it.
    char range[96];
    std::snprintf(range, sizeof range, "set xrange [%.3f:%.3f]\n", data.first - 30,
                  data.first + 30);
    script += range;
  }
  char title[160];
  std::snprintf(title, sizeof title, "set title '%zu samples, %zu failed'\n", data.rows,
                data.failed);
  script += title;
  std::vector<std::string> clauses;
  // The marks come first so that the items' lines are drawn over them.
  if (data.failed > 0) {
    clauses.push_back(std::string("'") + kFailedFile +
                      "' using 1:(1) axes x1y2 with impulses lw 2 lc rgb '#f4a0a0' "
                      "title 'failed sample'");
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (!data.numeric[i]) continue;
    // gnuplot counts columns from 1 and column 1 is the time, so item 0 is column 2. Items left
    // out still occupy their column, hence the number follows i and not the count of clauses.
    const std::string column = std::to_string(i + 2);
    clauses.push_back(std::string("'") + kDataFile + "' using 1:" + column +
                      " with lines lw 1.5 title columnheader(" + column + ")");
  }
  script += "plot ";
  for (size_t i = 0; i < clauses.size(); ++i) {
    script += (i > 0 ? ", \\\n     " : "") + clauses[i];
  }
  return script + "\n";
}

// A private folder for the run, removed at the end.
struct WorkFolder {
  fs::path path;
  // path stays empty until Create succeeds, so nothing is removed before that. The error code
  // overload keeps the destructor from throwing.
  ~WorkFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  bool Create(std::string* error) {
    std::random_device random;
    std::error_code code;
    const fs::path base = fs::temp_directory_path(code);
    if (code) {
      *error = "no folder for temporary files: " + code.message();
      return false;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
      const fs::path candidate = base / ("kiv-plot-" + std::to_string(random()));
      // For a directory that already exists this returns false, and the loop tries another random
      // name, 16 at most.
      if (fs::create_directory(candidate, code)) {
        fs::permissions(candidate, fs::perms::owner_all, code);
        path = candidate;
        return true;
      }
    }
    *error = "cannot create a temporary folder in " + base.string();
    return false;
  }
};

}  // namespace

int RunPlot(const Invocation& inv) {
  const PlotOptions& options = inv.plot;
  // The last three characters choose the terminal in Script and complete the name trend.*:
  // "chart.svg" gives svg. The output name must have at least three characters.
  const std::string format = options.out.substr(options.out.size() - 3);
  std::ifstream in(options.log, std::ios::binary);
  if (!in)
    return Fail(kiv::kResultSystem, "cannot read " + options.log + ": " + std::strerror(errno));
  std::string error;
  std::unique_ptr<TrendSource> source = OpenTrendSource(in, &error);
  if (!source) return Fail(kiv::kResultFailed, options.log + ": " + error);

  WorkFolder folder;
  if (!folder.Create(&error)) return Fail(kiv::kResultSystem, error);
  std::FILE* data = std::fopen((folder.path / kDataFile).c_str(), "w");
  std::FILE* failed = std::fopen((folder.path / kFailedFile).c_str(), "w");
  if (data == nullptr || failed == nullptr) {
    // Either file may have opened alone, and a plain FILE pointer is not closed by returning.
    if (data != nullptr) std::fclose(data);
    if (failed != nullptr) std::fclose(failed);
    return Fail(kiv::kResultSystem, "cannot write into " + folder.path.string());
  }
  PlotData plot;
  bool headerWritten = false;
  TrendRow row;
  // Next returns false at the end of the log as well as on a bad one; the text in error tells the
  // two apart after the loop.
  while (source->Next(&row, &error)) {
    const auto& names = source->Names();
    if (!headerWritten) {
      std::fputs("time", data);
      for (const auto& name : names) std::fprintf(data, "\t%s", HeaderCell(name).c_str());
      std::fputs("\n", data);
      plot.numeric.assign(names.size(), false);
      headerWritten = true;
    }
    if (plot.rows == 0) plot.first = row.wallSeconds;
    plot.last = row.wallSeconds;
    ++plot.rows;
    std::fprintf(data, "%.3f", row.wallSeconds);
    for (size_t i = 0; i < names.size(); ++i) {
      // A row with fewer values than names is filled up with NaN, so each line keeps the same
      // number of columns.
      const double value = i < row.values.size() ? row.values[i] : NAN;
      if (std::isnan(value)) {
        std::fputs("\tNaN", data);  // undefined: the item's line breaks here
      } else {
        // 17 significant digits are enough to carry a double through text unchanged.
        std::fprintf(data, "\t%.17g", value);
        plot.numeric[i] = true;
      }
    }
    std::fputs("\n", data);
    if (row.failed) {
      ++plot.failed;
      std::fprintf(failed, "%.3f\n", row.wallSeconds);
    }
  }
  // The error flags belong to the streams and must be read before these are closed.
  const bool writtenOk = std::ferror(data) == 0 && std::ferror(failed) == 0;
  std::fclose(data);
  std::fclose(failed);
  if (!error.empty()) return Fail(kiv::kResultFailed, options.log + ": " + error);
  if (!writtenOk) return Fail(kiv::kResultSystem, "cannot write into " + folder.path.string());
  if (plot.rows == 0) return Fail(kiv::kResultFailed, options.log + ": the log holds no samples");
  const auto& names = source->Names();
  size_t lines = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (plot.numeric[i]) {
      ++lines;
    } else {
      std::fprintf(stderr, "kiv: plot: %s has no numbers; it is left out\n", names[i].c_str());
    }
  }
  if (lines == 0) return Fail(kiv::kResultFailed, options.log + ": no item has numbers to draw");

  {
    // The inner scope closes the script, and so flushes it, before gnuplot reads it.
    std::ofstream script(folder.path / kScriptFile);
    script << Script(format, names, plot);
    if (!script) return Fail(kiv::kResultSystem, "cannot write into " + folder.path.string());
  }
  const int status = RunProgram({"gnuplot", kScriptFile}, folder.path.string(), &error);
  if (status < 0) {
    return Fail(kiv::kResultFailed,
                "cannot run gnuplot (" + error +
                    "); it comes with the Debian package gnuplot-nox, which scripts/setup "
                    "installs");
  }
  if (status != 0)
    return Fail(kiv::kResultFailed, "gnuplot failed with status " + std::to_string(status));
  std::error_code code;
  // Reached only after gnuplot succeeded, so a failure before this point leaves an existing
  // picture untouched.
  fs::copy_file(folder.path / ("trend." + format), options.out,
                fs::copy_options::overwrite_existing, code);
  if (code) return Fail(kiv::kResultSystem, "cannot write " + options.out + ": " + code.message());
  std::printf("plotted %zu samples (%zu failed) of %zu items into %s\n", plot.rows, plot.failed,
              lines, options.out.c_str());
  return kExitOk;
}

}  // namespace kivcli
