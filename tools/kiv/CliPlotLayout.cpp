#include "CliPlotLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kivcli {

namespace {

constexpr double kRangeFactor = 10;
constexpr unsigned kPixelsPerTick = 110;

double Magnitude(const PlotSeries& s) {
  const double m = std::max(std::fabs(s.min), std::fabs(s.max));
  return std::isfinite(m) ? m : 0;
}

// A text inside a single-quoted gnuplot string: no quote, no backslash, no
// line break.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' || c == '\\' || c == '\n' || c == '\r' ? ' ' : c;
  }
  return out + "'";
}

std::string TimeFormat(double step, double span) {
  if (span > 2 * 86400) return step >= 86400 ? "%m-%d" : "%m-%d %H:%M";
  if (step >= 60) return "%H:%M";
  return "%H:%M:%S";
}

}  // namespace

std::vector<PlotPanel> PlanPanels(const std::vector<PlotSeries>& series) {
  std::vector<PlotPanel> panels;
  std::vector<bool> placed(series.size(), false);
  for (size_t i = 0; i < series.size(); ++i) {
    if (placed[i]) continue;
    // The items of this unit, smallest magnitude first, cut into runs that
    // stay within ten times of the run's smallest.
    std::vector<size_t> unit;
    for (size_t j = i; j < series.size(); ++j) {
      if (!placed[j] && series[j].unit == series[i].unit) unit.push_back(j);
    }
    std::vector<size_t> sorted = unit;
    std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
      return Magnitude(series[a]) < Magnitude(series[b]);
    });
    std::vector<std::vector<size_t>> runs;
    double base = 0;
    for (const size_t k : sorted) {
      // Magnitudes below 1 count as 1: a bit beside a count of 5 is no reason
      // for a panel of its own.
      const double m = std::max(1.0, Magnitude(series[k]));
      if (runs.empty() || m > base * kRangeFactor) {
        runs.push_back({});
        base = m;
      }
      runs.back().push_back(k);
    }
    // Runs in the order of their first item, items in their own order.
    for (auto& run : runs) std::sort(run.begin(), run.end());
    std::sort(runs.begin(), runs.end());
    for (const auto& run : runs) {
      PlotPanel panel;
      panel.items = run;
      const PlotSeries& first = series[run.front()];
      if (!first.unit.empty() && runs.size() == 1) {
        panel.label = first.unit;
      } else if (run.size() == 1) {
        panel.label = first.unit.empty() ? first.name : first.name + " (" + first.unit + ")";
      } else {
        panel.label = first.unit.empty() ? "value" : first.unit;
      }
      panels.push_back(std::move(panel));
      for (const size_t k : run) placed[k] = true;
    }
    for (const size_t k : unit) placed[k] = true;
  }
  return panels;
}

double TickStep(double span, unsigned widthPx) {
  static const double kSteps[] = {1,     2,     5,     10,    15,     30,    60,
                                  120,   300,   600,   900,   1800,   3600,  7200,
                                  10800, 21600, 43200, 86400, 172800, 604800};
  const double ticks = std::max(2.0, static_cast<double>(widthPx / kPixelsPerTick));
  for (const double step : kSteps) {
    if (span / step <= ticks) return step;
  }
  return std::ceil(span / ticks / 86400) * 86400;
}

std::string PlotScript(const PlotPage& page, const std::vector<PlotSeries>& series,
                       const std::vector<PlotPanel>& panels) {
  const bool svg = page.format == "svg";
  char line[256];
  std::string s;
  std::snprintf(line, sizeof line,
                svg ? "set terminal svg size %u,%u font 'Sans,12' background rgb 'white'\n"
                    : "set terminal pngcairo size %u,%u font 'Sans,10' background rgb 'white'\n",
                page.width, page.height);
  s += line;
  s += "set output 'trend." + page.format + "'\n";
  s += "set termoption noenhanced\n"
       "set datafile separator tab\n"
       "set xdata time\n"
       "set timefmt '%s'\n"
       "set grid\n"
       "set key top left horizontal\n"
       // Headroom above the curves for the key.
       "set offsets 0, 0, graph 0.15, 0\n"
       "set y2range [0:1]\n"
       "unset y2tics\n"
       // Room on the right for the last time label.
       "set rmargin 6\n"
       "set lmargin 12\n";
  double from = page.from, to = page.to;
  if (to <= from) {  // one sample spans no time: a minute around it
    from -= 30;
    to += 30;
  }
  const double step = TickStep(to - from, page.width);
  std::snprintf(line, sizeof line, "set xrange [%.3f:%.3f]\n", from, to);
  s += line;
  const double firstTick = std::ceil(from / step) * step;
  std::snprintf(line, sizeof line, "set xtics %.3f, %.0f\n", firstTick, step);
  s += line;
  s += "set format x '" + TimeFormat(step, to - from) + "'\n";
  std::snprintf(line, sizeof line, "set multiplot layout %zu,1 title %s\n", panels.size(),
                Quoted(page.title).c_str());
  s += line;
  for (size_t p = 0; p < panels.size(); ++p) {
    const bool last = p + 1 == panels.size();
    // Only the lowest panel labels the time; the others keep the grid.
    s += last ? "set xlabel " + Quoted(page.xlabel) + "\nset format x '" +
                    TimeFormat(step, to - from) + "'\n"
              : "unset xlabel\nset format x ''\n";
    s += "set ylabel " + Quoted(panels[p].label) + "\n";
    double low = series[panels[p].items.front()].min, high = series[panels[p].items.front()].max;
    for (const size_t i : panels[p].items) {
      low = std::min(low, series[i].min);
      high = std::max(high, series[i].max);
    }
    // A constant gets a range around it rather than gnuplot's warning.
    if (low == high) {
      std::snprintf(line, sizeof line, "set yrange [%.17g:%.17g]\n", low - 1, high + 1);
      s += line;
    } else {
      s += "set autoscale y\n";
    }
    std::vector<std::string> clauses;
    if (p < page.failedMarks.size() && page.failedMarks[p]) {
      // The legend names the marks once, in the first panel that has them.
      bool firstMarked = true;
      for (size_t q = 0; q < p; ++q) firstMarked = firstMarked && !page.failedMarks[q];
      clauses.push_back("'failed.tsv' using 1:" + std::to_string(p + 2) +
                        " axes x1y2 with impulses lw 2 lc rgb '#f4a0a0' " +
                        (firstMarked ? "title 'failed sample'" : "notitle"));
    }
    for (const size_t i : panels[p].items) {
      const std::string column = std::to_string(i + 2);
      const PlotSeries& item = series[i];
      const std::string title = item.unit.empty() ? item.name : item.name + " [" + item.unit + "]";
      clauses.push_back("'data.tsv' using 1:" + column + " with lines lw 1.5 title " +
                        Quoted(title));
    }
    s += "plot ";
    for (size_t c = 0; c < clauses.size(); ++c) s += (c > 0 ? ", \\\n     " : "") + clauses[c];
    s += "\n";
  }
  return s + "unset multiplot\n";
}

}  // namespace kivcli
