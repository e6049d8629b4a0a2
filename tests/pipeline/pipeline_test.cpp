// The receive pipeline: the sinks in their stages, each step taken only when a sink needs it,
// the satellite selected in each screen's way, the archive recorder, and the one report of
// the archive's state.
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/calibration.h"
#include "support/frames.h"
#include "support/memory_calibration.h"

namespace satcon {
namespace {

constexpr int64_t kMs = 603439628250;

// Notes what it was given, under a name, into a shared log.
class Probe final : public FrameSink {
 public:
  Probe(std::string name, std::vector<std::string>& log, FrameNeeds needs = {})
      : name_(std::move(name)), log_(log), needs_(needs) {}
  FrameNeeds needs() const override { return needs_; }
  void frame(const Frame& f, const DecodedFrame& d) override {
    log_.push_back(name_);
    raw = f.raw();
    kind = d.kind;
    satellite = d.satellite;
    values = d.value_count;
    status = d.status_count;
    if (d.value_count > 0) first_value = d.values[0].value;
  }
  const uint8_t* raw = nullptr;
  FrameKind kind = FrameKind::other;
  int satellite = -1, values = -1, status = -1;
  float first_value = 0;

 private:
  std::string name_;
  std::vector<std::string>& log_;
  FrameNeeds needs_;
};

struct Rig {
  support::MemoryCalibration cal;
  SatelliteState sat;
  ChannelTable* table = &empty_channel_table();
  Pipeline pipeline{cal, sat, table};
  FrameBuffer buf;
  const DecodedFrame& feed(const std::vector<uint8_t>& bytes, bool recorded = true) {
    std::memcpy(buf.bytes, bytes.data(), bytes.size());
    return pipeline.frame(buf, static_cast<int>(bytes.size()), kMs, recorded);
  }
};

std::vector<uint8_t> dove_tlm() { return support::tlm("DOVE", {0x00, 100, 0x01, 7}); }
std::vector<uint8_t> dove_status() { return support::ui("DOVE", 1, "STATUS", ">STATUS 5C 0A 01 80"); }

TEST(Pipeline, SinksGoInStageOrderWhateverTheOrderTheyWereAdded) {
  Rig r;
  std::vector<std::string> log;
  Probe web("web", log), sids("sids", log), archive("archive", log), capture("capture", log), screen("screen", log),
      pacsat("pacsat", log), station("station", log);
  r.pipeline.add(Stage::web, web);
  r.pipeline.add(Stage::pacsat, pacsat);
  r.pipeline.add(Stage::sids, sids);
  r.pipeline.add(Stage::archive, archive);
  r.pipeline.add(Stage::pacsat, station);  // after the collector, in its stage
  r.pipeline.add(Stage::text_capture, capture);
  r.pipeline.add(Stage::screen, screen);
  r.feed(dove_tlm());
  EXPECT_EQ(log, (std::vector<std::string>{"screen", "capture", "archive", "sids", "pacsat", "station", "web"}));
  // A screen changed: the new one takes the old one's place.
  Probe view("view", log);
  r.pipeline.remove(screen);
  r.pipeline.add(Stage::screen, view);
  log.clear();
  r.feed(dove_tlm());
  EXPECT_EQ(log, (std::vector<std::string>{"view", "capture", "archive", "sids", "pacsat", "station", "web"}));
}

// Nothing is done that no sink asks for: no copy, no selection (so no calibration is read and
// no warning comes), no decoding; each need switches on its own step.
TEST(Pipeline, EachStepOnlyForTheSinksThatNeedIt) {
  Rig r;
  r.cal.files[kDove] = support::cal_line(0, "Temp", -40, 0.5, 0, "C");
  std::vector<std::string> log;
  Probe text("text", log);
  r.pipeline.add(Stage::screen, text);
  r.feed(dove_tlm());
  EXPECT_EQ(text.raw, nullptr);
  EXPECT_EQ(text.kind, FrameKind::other);
  EXPECT_EQ(text.satellite, kNoSatellite);
  EXPECT_EQ(r.cal.loads, 0);

  Probe raw("raw", log, {true, false, false});
  r.pipeline.add(Stage::sids, raw);
  r.feed(dove_tlm());
  ASSERT_EQ(raw.raw, r.buf.bytes);
  EXPECT_EQ(std::memcmp(raw.raw, dove_tlm().data(), dove_tlm().size()), 0);
  EXPECT_EQ(r.cal.loads, 0);

  Probe sat("sat", log, {false, true, false});
  r.pipeline.add(Stage::web, sat);
  r.feed(dove_tlm());
  EXPECT_EQ(sat.satellite, kDove);
  EXPECT_EQ(sat.values, 0);
  EXPECT_EQ(r.cal.loads, 1);

  Probe values("values", log, {false, false, true});
  r.pipeline.add(Stage::archive, values);
  r.feed(dove_tlm());
  EXPECT_EQ(values.kind, FrameKind::telemetry);
  EXPECT_EQ(values.values, 2);
  EXPECT_FLOAT_EQ(values.first_value, 10.0f);
  EXPECT_EQ(r.cal.loads, 1);  // the same satellite: no load again
  r.feed(dove_status());
  EXPECT_EQ(values.kind, FrameKind::status);
  EXPECT_GT(values.status, 0);
  EXPECT_EQ(values.values, 0);

  // Taken away, its needs go with it.
  r.pipeline.remove(values);
  r.pipeline.remove(sat);
  r.pipeline.remove(raw);
  EXPECT_FALSE(r.pipeline.needs().raw || r.pipeline.needs().satellite || r.pipeline.needs().values);
}

// The live screens select on every frame; the replay only on telemetry and status frames.
TEST(Pipeline, SelectionInEachScreensWay) {
  struct Case {
    KindOrder order;
    SelectWhen when;
    int after_plain;  // the satellite after a plain WEBER frame
    int after_status_with_uptime;
  };
  const Case cases[] = {
      {KindOrder::live, SelectWhen::every_frame, kWeber, kLusat},
      {KindOrder::replay, SelectWhen::decoded_kinds, kNoSatellite, kNoSatellite},
  };
  for (const Case& c : cases) {
    Rig r;
    for (int i = 0; i < kNoSatellite; ++i) r.cal.files[i] = "";
    std::vector<std::string> log;
    Probe p("p", log, {false, true, false});
    r.pipeline.add(Stage::screen, p);
    r.pipeline.set_order(c.order, c.when);
    r.feed(support::ui("WEBER", 1, "CQ", "hello"));
    EXPECT_EQ(p.satellite, c.after_plain);
    r.feed(support::ui("LUSAT", 1, "CQ", "uptime 5 >STATUS 1"));
    EXPECT_EQ(p.satellite, c.after_status_with_uptime);
    r.feed(dove_tlm());
    EXPECT_EQ(p.satellite, kDove);
    EXPECT_TRUE(r.sat.satellite_changed);
  }
}

TEST(Pipeline, MissingCalibrationIsToldAndTheFrameStillDecodedRaw) {
  Rig r;
  std::vector<int> missing;
  r.pipeline.on_missing_calibration([&missing](int sat) { missing.push_back(sat); });
  std::vector<std::string> log;
  Probe p("p", log, {false, true, true});
  r.pipeline.add(Stage::screen, p);
  const DecodedFrame& d = r.feed(dove_tlm());
  EXPECT_EQ(d.selected, SelectResult::missing_calibration);
  EXPECT_EQ(missing, std::vector<int>{kDove});
  EXPECT_EQ(p.values, 2);
  EXPECT_FALSE(d.values[0].calibrated);
  r.feed(dove_tlm());
  EXPECT_EQ(missing.size(), 1u);  // told when the satellite is selected, not for every frame
  // A handler that throws (the console ends) keeps the frame from every sink.
  r.pipeline.on_missing_calibration([](int) { throw 7; });
  log.clear();
  EXPECT_THROW(r.feed(support::tlm("WEBER", {0x00, 1})), int);
  EXPECT_TRUE(log.empty());
}

TEST(ArchiveSink, TakesTheSatellitesTelemetryAndStatusWithTheirValues) {
  Rig r;
  r.cal.files[kDove] = support::cal_line(0, "Temp", -40, 0.5, 0, "C");
  std::vector<ArchivedFrame> got;
  ArchiveSink archive([&got](const ArchivedFrame& f) { got.push_back(f); });
  r.pipeline.add(Stage::archive, archive);
  r.feed(support::tlm("N0CALL", {0x00, 100}));            // no satellite yet: not kept
  r.feed(dove_tlm());
  r.feed(support::ui("DOVE", 1, "CQ", "hello"));         // neither telemetry nor status
  r.feed(dove_status(), false);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, ArchivedKind::telemetry);
  EXPECT_STREQ(got[0].satellite, "DOVE");
  ASSERT_EQ(got[0].len, static_cast<int>(dove_tlm().size()));
  EXPECT_EQ(std::memcmp(got[0].bytes, dove_tlm().data(), dove_tlm().size()), 0);
  EXPECT_EQ(got[0].time_ms, kMs);
  EXPECT_TRUE(got[0].time_recorded);
  ASSERT_EQ(got[0].values.size(), 2u);
  EXPECT_EQ(got[1].kind, ArchivedKind::status);
  EXPECT_FALSE(got[1].time_recorded);
  EXPECT_FALSE(got[1].values.empty());
}

// Both programs' one report: satcon-decode's wording and timing.
TEST(ArchiveNews, ToldWhenTheStateChangesAndWhileFailingAtMostOnceAGap) {
  struct Step {
    bool ok;
    const char* reason;
    uint64_t waiting, dropped;
    int64_t at_ms;
    const char* line;   // nullptr: nothing to tell
    bool held = false;  // a change waits for the gap's end
  };
  const int64_t g = kArchiveNewsGapMs, r = kArchiveNewsRepeatMs;
  const Step steps[] = {
      {true, "", 0, 0, 0, nullptr},
      {false, "read-only", 10, 0, 100, "archive: read-only, 10 values waiting"},
      {false, "read-only", 20, 0, 200, nullptr},  // a count alone
      {false, "disk full", 30, 0, 300, nullptr, true},  // a change within the gap waits...
      {false, "disk full", 40, 0, 100 + g, "archive: disk full, 40 values waiting"},  // ...for its end
      {false, "disk full", 50, 0, 100 + g + r - 1, nullptr},
      {false, "disk full", 60, 0, 100 + g + r, "archive: disk full, 60 values waiting"},  // again, with its counts
      {true, "", 0, 0, 100 + g + r + 1, nullptr, true},
      {true, "", 0, 0, 100 + 2 * g + r, "archive: written again"},
      {true, "", 0, 5, 101 + 2 * g + r, "archive: 5 values lost"},
      {true, "", 0, 6, 102 + 2 * g + r, nullptr},
      {false, "locked by another program", 7, 6, 102 + 3 * g + r,
       "archive: locked by another program, 7 values waiting, 6 values lost"},
      {true, "", 0, 6, 102 + 4 * g + r, "archive: written again, 6 values lost"},
  };
  ArchiveNews news;
  for (const Step& s : steps) {
    ArchiveState st;
    st.ok = s.ok;
    st.reason = s.reason;
    st.values_waiting = s.waiting;
    st.values_dropped = s.dropped;
    std::string line;
    const bool told = news.take(st, s.at_ms, line);
    SCOPED_TRACE(s.at_ms);
    EXPECT_EQ(told, s.line != nullptr) << line;
    EXPECT_EQ(news.held(), s.held);
    if (told && s.line != nullptr) {
      EXPECT_EQ(line, s.line);
    }
  }
}

}  // namespace
}  // namespace satcon
