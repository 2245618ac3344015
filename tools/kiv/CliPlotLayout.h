// The layout of `kiv plot`: which items share a panel (one per unit, split
// where ranges differ by more than ten times), where the time ticks go, and
// the gnuplot script that draws it. Pure functions, tested without gnuplot.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kivcli {

// What the plot knows of one item: its name, unit (may be empty) and the
// smallest and largest value drawn.
struct PlotSeries {
  std::string name;
  std::string unit;
  double min = 0, max = 0;
};

struct PlotPanel {
  std::string label;          // the y axis: "degC", "level (%)", or the item's name
  std::vector<size_t> items;  // indexes into the series
};

// Items of one unit share a panel unless their magnitudes (the larger of
// |min| and |max|) differ by more than ten times; then they are split into
// panels of items within ten times of each other. Panels in the order of
// their first item.
std::vector<PlotPanel> PlanPanels(const std::vector<PlotSeries>& series);

// A tick step in seconds for `span` seconds across `widthPx` pixels: at
// most one tick per 110 pixels, on a step a clock reader expects (1, 2, 5,
// 10, 15, 30 s, 1, 2, 5, 10, 15, 30 min, 1, 2, 3, 6, 12 h, days).
double TickStep(double spanSeconds, unsigned widthPx);

struct PlotPage {
  std::string format;  // "svg" or "png"
  unsigned width = 1000, height = 560;
  std::string title;                  // the heading
  std::string xlabel = "local time";  // the time axis, with the date
  double from = 0, to = 0;            // the time axis, wall seconds as the log shows them
  // Per panel: draw its failed samples, column 2 + panel of failed.tsv (1
  // where one of its items failed, NaN elsewhere).
  std::vector<bool> failedMarks;
};

// The script for data.tsv (time, then one column per series) and
// failed.tsv; it writes trend.svg or trend.png. Texts from outside (title,
// names, units) go in as quoted strings with quotes and backslashes taken out.
std::string PlotScript(const PlotPage& page, const std::vector<PlotSeries>& series,
                       const std::vector<PlotPanel>& panels);

}  // namespace kivcli
