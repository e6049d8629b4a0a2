#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry/satellite.h"

namespace satcon {
namespace {

// Records each load and fills record 0 with the satellite's name, so a test sees which table
// is in place.
class FakeSource final : public CalibrationSource {
 public:
  std::vector<int> loads;
  bool present = true;
  bool load_calibration(int index, ChannelTable& table) override {
    loads.push_back(index);
    if (!present) return false;
    parse_calibration(std::string("00    ") + satellite_name(index) + "\n", table);
    return true;
  }
};

FrameText text_of(const char* s) {
  FrameText t;
  std::snprintf(t.text, sizeof t.text, "%s", s);
  t.len = std::strlen(t.text);
  return t;
}

TEST(SatelliteName, NamesInTableOrder) {
  EXPECT_STREQ(satellite_name(kPacsat), "PACSAT");
  EXPECT_STREQ(satellite_name(kDove), "DOVE");
  EXPECT_STREQ(satellite_name(kWeber), "WEBER");
  EXPECT_STREQ(satellite_name(kLusat), "LUSAT");
  EXPECT_STREQ(satellite_name(kNoSatellite), "");
  EXPECT_STREQ(satellite_name(-1), "");
}

struct Step {
  const char* text;
  SelectResult result;
  int current;
};

struct SelectCase {
  const char* what;
  std::vector<Step> steps;
  std::vector<int> loads;
};

TEST(SelectSatellite, ChangesOnANewNameAndLoadsOnlyThen) {
  const SelectCase cases[] = {
      {"no name: nothing changes", {{"W1AW-0>CQ-0 hello\n", SelectResult::unchanged, kNoSatellite}}, {}},
      {"first DOVE frame loads, the second does not",
       {{"DOVE-1>TLM-0 x\n", SelectResult::changed, kDove}, {"DOVE-1>TLM-0 y\n", SelectResult::unchanged, kDove}},
       {kDove}},
      {"table order wins over text order", {{"DOVE-1>CQ-0 PACSAT\n", SelectResult::changed, kPacsat}}, {kPacsat}},
      {"a name in any station's text", {{"W1AW-0>CQ-0 heard WEBER\n", SelectResult::changed, kWeber}}, {kWeber}},
      {"a frame without a name keeps the satellite",
       {{"LUSAT-1>TLM-0\n", SelectResult::changed, kLusat}, {"W1AW-0>CQ-0\n", SelectResult::unchanged, kLusat}},
       {kLusat}},
      {"switching back reloads",
       {{"DOVE-1>TLM-0\n", SelectResult::changed, kDove},
        {"LUSAT-1>TLM-0\n", SelectResult::changed, kLusat},
        {"DOVE-1>TLM-0\n", SelectResult::changed, kDove}},
       {kDove, kLusat, kDove}},
      {"the current one found first stops the search",
       {{"PACSAT-1>TLM-0\n", SelectResult::changed, kPacsat},
        {"PACSAT-1>CQ-0 DOVE\n", SelectResult::unchanged, kPacsat}},
       {kPacsat}},
  };
  for (const SelectCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    SatelliteState state;
    ChannelTable table;
    table.clear();
    FakeSource source;
    for (const Step& step : tc.steps) {
      SCOPED_TRACE(step.text);
      state.satellite_changed = false;  // the name field's redraw clears it
      EXPECT_EQ(select_satellite(text_of(step.text), state, table, source), step.result);
      EXPECT_EQ(state.current_satellite, step.current);
      EXPECT_EQ(state.satellite_changed, step.result == SelectResult::changed);
      if (step.current != kNoSatellite) {
        EXPECT_STREQ(table.records[0].name, satellite_name(step.current));
      }
    }
    EXPECT_EQ(source.loads, tc.loads);
  }
}

TEST(SelectSatellite, MissingFileIsReported) {
  SatelliteState state;
  ChannelTable table;
  table.clear();
  FakeSource source;
  source.present = false;
  EXPECT_EQ(select_satellite(text_of("DOVE-1>TLM-0\n"), state, table, source),
            SelectResult::missing_calibration);
  EXPECT_EQ(source.loads, std::vector<int>{kDove});
  EXPECT_EQ(state.current_satellite, kDove);
}

}  // namespace
}  // namespace satcon
