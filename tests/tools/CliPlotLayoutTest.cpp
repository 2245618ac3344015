// The layout of kiv plot: panels per unit and range, time ticks, the script.
#include <gtest/gtest.h>

#include "CliPlotLayout.h"

#include <sstream>

#include "CliLog.h"

namespace kivcli {
namespace {

TEST(PlotLayout, OnePanelPerUnitSplitWhereRangesDifferTenTimes) {
  struct Case {
    std::vector<PlotSeries> series;
    std::vector<std::vector<size_t>> panels;
    std::vector<std::string> labels;
  } cases[] = {
      // The 15..25 temperature under a 0..1000 ramp without units: two panels.
      {{{"ramp", "", 0, 1000}, {"temp", "", 15, 25}}, {{0}, {1}}, {"ramp", "temp"}},
      // One unit, ranges within ten times: one panel labelled with the unit.
      {{{"in", "degC", 15, 25}, {"out", "degC", 40, 51}, {"flow", "l/h", 0, 1000}},
       {{0, 1}, {2}},
       {"degC", "l/h"}},
      // One unit, ranges far apart: split, each labelled with name and unit.
      {{{"a", "V", 0, 5}, {"b", "V", 0, 400}, {"c", "V", -3, 2}}, {{0, 2}, {1}}, {"V", "b (V)"}},
      // A bit beside a small count shares; negative ranges count by size.
      {{{"pump", "", 0, 1}, {"n", "", -8, 3}}, {{0, 1}}, {"value"}},
      {{{"only", "bar", 1, 1}}, {{0}}, {"bar"}},
  };
  for (const auto& c : cases) {
    const auto panels = PlanPanels(c.series);
    ASSERT_EQ(panels.size(), c.panels.size()) << c.series[0].name;
    for (size_t p = 0; p < panels.size(); ++p) {
      EXPECT_EQ(panels[p].items, c.panels[p]) << c.series[0].name << " panel " << p;
      EXPECT_EQ(panels[p].label, c.labels[p]) << c.series[0].name << " panel " << p;
    }
  }
}

TEST(PlotLayout, TicksFitTheWidth) {
  struct Case {
    double span;
    unsigned width;
    double step;
  } cases[] = {
      {12, 1000, 2},    {12, 300, 10},        {60, 1000, 10},           {3600, 1000, 600},
      {3600, 500, 900}, {86400, 1000, 10800}, {7 * 86400, 1000, 86400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TickStep(c.span, c.width), c.step) << c.span << " s, " << c.width << " px";
    EXPECT_LE(c.span / TickStep(c.span, c.width), c.width / 110.0 + 1e-9);
  }
}

TEST(PlotLayout, TheScriptLabelsEveryPanelAndKeepsTextsQuoted) {
  const std::vector<PlotSeries> series = {
      {"flow", "l/h", 0, 1000}, {"it's \\ odd", "degC", 15, 25}, {"pump", "", 1, 1}};
  const auto panels = PlanPanels(series);
  PlotPage page;
  page.format = "png";
  page.width = 800;
  page.height = 900;
  page.title = "plant 'A'";
  page.xlabel = "local time, 2024-05-01";
  page.from = 1714564800;
  page.to = 1714564812;
  const std::string script = PlotScript(page, series, panels);
  for (const char* part :
       {"set terminal pngcairo size 800,900", "set multiplot layout 3,1 title 'plant  A '",
        "set ylabel 'l/h'", "set ylabel 'degC'", "set ylabel 'pump'", "title 'it s   odd [degC]'",
        "set xlabel 'local time, 2024-05-01'", "set xrange [1714564800.000:1714564812.000]",
        "set xtics 1714564800.000, 2", "set yrange [0:2]", "unset multiplot"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part << "\n" << script;
  }
  // Only the lowest panel labels the time axis.
  EXPECT_EQ(script.find("set xlabel '"), script.rfind("set xlabel '"));
}

// A failed sample is marked only in the panels of the items that failed:
// the log says per item, the script draws each panel's own column.
TEST(PlotLayout, FailureMarksOnlyInThePanelsOfTheItemsThatFailed) {
  std::istringstream csv(
      "time,sample,result,code,text,flow [l/h],flow result,temp [degC],temp result\r\n"
      "2024-05-01T12:00:00.000+02:00,1,0,,,5,ok,15,ok\r\n"
      "2024-05-01T12:00:05.000+02:00,2,1,282,silent,,failed,16,ok\r\n"
      "2024-05-01T12:00:10.000+02:00,3,1,282,away,,failed,,failed\r\n");
  std::string error;
  auto source = OpenTrendSource(csv, &error);
  ASSERT_TRUE(source) << error;
  std::vector<std::vector<bool>> failed;
  for (TrendRow row; source->Next(&row, &error);) failed.push_back(row.itemFailed);
  EXPECT_EQ(failed, (std::vector<std::vector<bool>>{{false, false}, {true, false}, {true, true}}));
  std::istringstream jsonl(
      R"({"time":"2024-05-01T12:00:00.000+02:00","ok":false,"items":[)"
      R"({"name":"a","value":null,"returnCode":null},{"name":"b","value":3,"returnCode":255}]})"
      "\n");
  source = OpenTrendSource(jsonl, &error);
  ASSERT_TRUE(source) << error;
  TrendRow row;
  ASSERT_TRUE(source->Next(&row, &error)) << error;
  EXPECT_EQ(row.itemFailed, (std::vector<bool>{true, false}));

  const std::vector<PlotSeries> series = {{"flow", "l/h", 0, 10}, {"temp", "degC", 15, 25}};
  const auto panels = PlanPanels(series);
  ASSERT_EQ(panels.size(), 2u);
  PlotPage page;
  page.format = "svg";
  page.from = 0;
  page.to = 10;
  page.failedMarks = {false, true};
  const std::string script = PlotScript(page, series, panels);
  EXPECT_EQ(script.find("'failed.tsv' using 1:2 "), std::string::npos) << script;
  EXPECT_NE(script.find("'failed.tsv' using 1:3 axes x1y2 with impulses lw 2 lc rgb '#f4a0a0' "
                        "title 'failed sample'"),
            std::string::npos)
      << script;
}

}  // namespace
}  // namespace kivcli
