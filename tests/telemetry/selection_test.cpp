// Choosing the current satellite from frame texts, and pointing at its table.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry/telemetry.h"

namespace satcon {
namespace {

// Records each load and keeps one table per satellite with record 0 named after it, so a test
// sees which table is in place.
class FakeSource final : public CalibrationSource {
 public:
  // kNoSatellite serves as the count here: the loop and the array share it as their bound, so each
  // valid index gets a table before any test asks for one.
  FakeSource() {
    for (int index = 0; index < kNoSatellite; ++index) {
      tables[index] = std::make_unique<ChannelTable>();
      parse_calibration(std::string("00    ") + satellite_name(index) + "\n", *tables[index]);
    }
  }
  ChannelTable* load_calibration(int index) override {
    // Recorded before the check on present, so a load that fails still counts as an attempt.
    loads.push_back(index);
    if (!present) {
      failure_ = std::string("no file for ") + satellite_name(index);
      return nullptr;
    }
    // The source keeps ownership; the pointer a test gets is good only while this object lives.
    return tables[index].get();
  }
  const std::string& failure() const override { return failure_; }
  // In call order with repeats kept, so going DOVE, LUSAT, DOVE leaves three entries.
  std::vector<int> loads;
  bool present = true;
  std::unique_ptr<ChannelTable> tables[kNoSatellite];

 private:
  std::string failure_;
};

FrameText text_of(const char* s) {
  FrameText t;
  std::snprintf(t.text, sizeof t.text, "%s", s);
  // Measured on the stored copy rather than on s, so the length still matches the buffer if
  // snprintf had to cut the text.
  t.len = std::strlen(t.text);
  return t;
}

TEST(SatelliteName, NamesInTableOrder) {
  EXPECT_STREQ(satellite_name(kPacsat), "PACSAT");
  EXPECT_STREQ(satellite_name(kDove), "DOVE");
  EXPECT_STREQ(satellite_name(kWeber), "WEBER");
  EXPECT_STREQ(satellite_name(kLusat), "LUSAT");
  // The indexes just past either end of the table give an empty string, not a null pointer, which
  // EXPECT_STREQ would tell apart.
  EXPECT_STREQ(satellite_name(kNoSatellite), "");
  EXPECT_STREQ(satellite_name(-1), "");
}

struct Step {
  const char* text;
  SelectResult result;
  // The satellite expected after this step; it stays kNoSatellite until a name has been found.
  int current;
};

struct SelectCase {
  const char* what;
  std::vector<Step> steps;
  // Covers the whole case, not one step.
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
    // State, table and source are new for each case but shared by its steps, so a step's expected
    // result depends on the steps before it.
    SatelliteState state;
    ChannelTable* table = &empty_channel_table();
    FakeSource source;
    for (const Step& step : tc.steps) {
      SCOPED_TRACE(step.text);
      // With the flag lowered before each call, the check below sees only what this call did: the
      // second DOVE frame must leave it false.
      state.satellite_changed = false;  // the name field's redraw clears it
      EXPECT_EQ(select_satellite(text_of(step.text), state, table, source), step.result);
      EXPECT_EQ(state.current_satellite, step.current);
      EXPECT_EQ(state.satellite_changed, step.result == SelectResult::changed);
      // The source's own table, not a copy of it.
      EXPECT_EQ(table, step.current != kNoSatellite ? source.tables[step.current].get() : &empty_channel_table());
    }
    // Compared after the last step, so a needless reload on an unchanged frame would show up as an
    // extra entry.
    EXPECT_EQ(source.loads, tc.loads);
  }
}

TEST(SelectSatellite, MissingFileLeavesNoStaleTable) {
  SatelliteState state;
  FakeSource source;
  ChannelTable* table = &empty_channel_table();
  // This load must succeed first: only with PACSAT's table in place can the failed load below show
  // that the old pointer is dropped.
  ASSERT_EQ(select_satellite(text_of("PACSAT-1>TLM-0\n"), state, table, source), SelectResult::changed);
  source.present = false;
  EXPECT_EQ(select_satellite(text_of("DOVE-1>TLM-0\n"), state, table, source), SelectResult::missing_calibration);
  EXPECT_EQ(source.loads, (std::vector<int>{kPacsat, kDove}));
  // The switch itself goes through although the load failed: DOVE becomes current and the changed
  // flag is raised, as after a good load.
  EXPECT_EQ(state.current_satellite, kDove);
  EXPECT_TRUE(state.satellite_changed);
  // Not PACSAT's table: a caller that goes on decodes DOVE's frames without calibration.
  EXPECT_EQ(table, &empty_channel_table());
  EXPECT_EQ(source.failure(), "no file for DOVE");
}

}  // namespace
}  // namespace satcon
