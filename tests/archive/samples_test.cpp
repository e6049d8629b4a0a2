// The text of a run of samples and the cutting of a channel's samples into runs.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "archive/samples.h"

namespace satcon::archive_internal {
namespace {

// Pins down two functions that work on a channel's samples. append_samples_json writes samples as
// a JSON array of [time, frame, seq, raw, value] rows, time and frame given as differences from
// the first sample, and appends it to the caller's string. cut_runs sorts the vector in place and
// fills a second vector with the length of each consecutive run, limited by kRunSamples and
// kRunSpanMs. The JSON tests compare whole strings, so a change of spacing, digits or brackets
// fails them. The cutting tests check the sorted order and the run lengths.
TEST(SamplesJson, ValuesAsTheShortestDecimalOfTheirFloat) {
  struct Case {
    float value;
    bool calibrated;
    const char* json;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {12.3f, true, "[[0,0,3,200,12.3]]"},      // not 12.300000190734863
      {-0.125f, true, "[[0,0,3,200,-0.125]]"},
      {6.0f, true, "[[0,0,3,200,6.0]]"},        // a real number, not the integer 6
      {-0.0f, true, "[[0,0,3,200,-0.0]]"},
      {1e20f, true, "[[0,0,3,200,1e+20]]"},     // exponent form is a real number already
      {4.0f, false, "[[0,0,3,200,null]]"},      // uncalibrated: no value
      {inf, true, "[[0,0,3,200,null]]"},        // JSON has no infinity
      {std::nanf(""), true, "[[0,0,3,200,null]]"},
  };
  for (const Case& c : cases) {
    std::string out;
    // A lone sample is its own base, so its time 1700000000123 and frame 7 both come out as 0; seq
    // 3 and raw 200 are written as they are.
    const Sample s{1700000000123, 7, 3, 200, c.calibrated, c.value};
    append_samples_json(&s, 1, out);
    EXPECT_EQ(out, c.json);
  }
}

// Both bases come from element 0, not from the smallest value: frame 498 after a first frame of
// 500 gives -2, so a difference may be negative. The rest of each row is absolute.
TEST(SamplesJson, TimesAndFramesAreCountedFromTheRunsFirst) {
  const Sample s[] = {{1700000000000, 500, 0, 1, true, 1.5f},
                      {1700000060000, 501, 79, 255, true, 2.5f},
                      {1700003600000, 498, 2, 4294967295u, false, 0.0f}};  // a frame imported earlier
  std::string out = "x";  // appends
  append_samples_json(s, 3, out);
  EXPECT_EQ(out, "x[[0,0,0,1,1.5],[60000,1,79,255,2.5],[3600000,-2,2,4294967295,null]]");
  out.clear();
  // A count of zero still gives a complete array, "[]", and there is no first sample to take a
  // base from.
  append_samples_json(s, 0, out);
  EXPECT_EQ(out, "[]");

  // The ends of int64 are differences too, without overflow.
  const Sample ends[] = {{std::numeric_limits<int64_t>::max() - 5, std::numeric_limits<int64_t>::max(), 0, 0, false, 0},
                         {std::numeric_limits<int64_t>::max(), 1, 0, 0, false, 0}};
  // The second frame is 1 - 9223372036854775807 = -9223372036854775806, which still fits in int64;
  // the times differ by 5.
  out.clear();
  append_samples_json(ends, 2, out);
  EXPECT_EQ(out, "[[0,0,0,0,null],[5,-9223372036854775806,0,0,null]]");
}

TEST(SamplesJson, NumbersAtEveryDigitCountAsDecimal) {
  // Each side of each digit count's edge, and of where the short form gives way to to_chars.
  const int64_t numbers[] = {0,          1,          9,          10,          99,          100,
                             999,        1000,       9999,       10000,       99999,       100000,
                             999999,     1000000,    9999999,    10000000,    99999999,    100000000,
                             123456789,  999999999,  1000000000, 1000000001,  4294967295,  4294967296,
                             -1,         -10,        -999999999, -1000000000, std::numeric_limits<int64_t>::min() + 1};
  for (int64_t n : numbers) {
    // The all-zero first sample makes the second row's differences equal n itself, so one row
    // checks n in both the time and the frame column.
    const Sample s[] = {{0, 0, 0, 0, false, 0}, {n, n, 0, 0, false, 0}};
    std::string out;
    append_samples_json(s, 2, out);
    const std::string text = std::to_string(n);
    EXPECT_EQ(out, "[[0,0,0,0,null],[" + text + "," + text + ",0,0,null]]") << n;
  }
  for (unsigned raw : {0u, 7u, 10u, 255u, 99999u, 100000u, 999999999u, 1000000000u, 4294967295u}) {
    // seq gets the last three digits of raw, so 4294967295 is paired with 295 and both columns
    // vary in width. raw has to stay unsigned to hold that largest value.
    const Sample s{0, 0, static_cast<int>(raw % 1000), raw, false, 0};
    std::string out;
    append_samples_json(&s, 1, out);
    EXPECT_EQ(out, "[[0,0," + std::to_string(raw % 1000) + "," + std::to_string(raw) + ",null]]") << raw;
  }
}

TEST(SamplesJson, AFullRunOfTheLongestSamplesIsWhole) {
  // Every sample at its longest text, a run's worth: far more than is written at a time.
  std::vector<Sample> run;
  std::string expected = "[";
  for (std::size_t i = 0; i < kRunSamples; ++i) {
    const auto k = static_cast<int64_t>(i);
    // A different value for every row, so a row lost, repeated or out of place shows up in the
    // comparison.
    const float value = -1.17549435e-38f * static_cast<float>(i + 1);
    run.push_back({std::numeric_limits<int64_t>::min() + k, std::numeric_limits<int64_t>::max() - k,
                   std::numeric_limits<int>::min(), 4294967295u, true, value});
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    std::string v(buf, r.ptr);
    // The expected text follows the writer's rule that a value must read as a real number:
    // to_chars can give bare digits, which then need ".0".
    if (v.find_first_of(".e") == std::string::npos) v += ".0";
    // Counted from the first row, times rise by one and frames fall by one: row 2 begins "2,-2".
    expected += (i > 0 ? ",[" : "[") + std::to_string(k) + "," + std::to_string(-k) + ",-2147483648,4294967295," +
                v + "]";
  }
  expected += "]";
  std::string out = "x";
  append_samples_json(run.data(), run.size(), out);
  EXPECT_EQ(out, "x" + expected);
}

TEST(SamplesJson, EveryFloatReadsBackAsItself) {
  // The stored decimal, read as a double and narrowed, must give the float the decoder made.
  const float values[] = {0.1f, 1.0f / 3.0f, 3.4028235e38f, 1.17549435e-38f, 1.4e-45f, -273.15f, 16777217.0f};
  for (float v : values) {
    std::string out;
    Sample s{0, 0, 0, 0, true, v};
    append_samples_json(&s, 1, out);
    const std::size_t comma = out.rfind(',');
    // Takes the text between the last comma and the closing "]]". For "[[0,0,0,0,0.1]]" the size
    // is 15 and the comma is at 9, so 15 - 9 - 3 = 3 characters remain: "0.1".
    const std::string number = out.substr(comma + 1, out.size() - comma - 3);
    double back = 0;
    ASSERT_EQ(std::from_chars(number.data(), number.data() + number.size(), back).ec, std::errc{}) << number;
    EXPECT_EQ(static_cast<float>(back), v) << number;
  }
}

TEST(SamplesJson, KeptValueTextsFollowTheirFloat) {
  // The same raw byte under another calibration must not reuse the old text; raw values past a
  // byte (status numbers) are written without the cache.
  ValueTexts texts;
  // Raw 200 goes through 12.3 twice, then 6.0, then uncalibrated, then 12.3 again. That covers a
  // repeat, a changed value, a null that must win over a kept text, and a return to an earlier
  // value.
  const Sample run[] = {{0, 0, 0, 200, true, 12.3f}, {1, 1, 0, 200, true, 12.3f}, {2, 2, 0, 200, true, 6.0f},
                        {3, 3, 0, 200, false, 6.0f}, {4, 4, 0, 300, true, 0.5f}, {5, 5, 0, 200, true, 12.3f}};
  std::string cached, plain;
  append_samples_json(run, std::size(run), cached, &texts);
  append_samples_json(run, std::size(run), plain);
  EXPECT_EQ(cached, plain);
  EXPECT_EQ(cached, "[[0,0,0,200,12.3],[1,1,0,200,12.3],[2,2,0,200,6.0],[3,3,0,200,null],[4,4,0,300,0.5],[5,5,0,200,12.3]]");
}

// Numbers the frames from 1 in the order given, so times that already ascend keep their order when
// cut_runs sorts them.
std::vector<Sample> at_times(const std::vector<int64_t>& times) {
  std::vector<Sample> s;
  int64_t frame = 1;
  for (int64_t t : times) s.push_back(Sample{t, frame++, 0, 0, true, 0});
  return s;
}

TEST(CutRuns, SortsByTimeThenFrameAndPosition) {
  std::vector<Sample> s = {{30, 3, 0, 0, true, 0}, {10, 9, 1, 0, true, 0}, {10, 9, 0, 0, true, 0},
                           {10, 2, 5, 0, true, 0}, {20, 1, 0, 0, true, 0}};
  std::vector<std::size_t> runs;
  cut_runs(s, runs);
  ASSERT_EQ(runs, std::vector<std::size_t>{5});
  const std::vector<std::pair<int64_t, int64_t>> want = {{10, 2}, {10, 9}, {10, 9}, {20, 1}, {30, 3}};
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].time_ms, want[i].first);
    EXPECT_EQ(s[i].frame, want[i].second);
  }
  // The two samples of time 10 and frame 9 look alike in the loop above; only seq tells them
  // apart. They went in as 1, 0 and must come out as 0, 1.
  EXPECT_EQ(s[1].seq, 0);
  EXPECT_EQ(s[2].seq, 1);
}

TEST(CutRuns, RunsKeepToTheirCountAndSpan) {
  struct Case {
    const char* what;
    std::vector<int64_t> times;
    std::vector<std::size_t> runs;
  };
  std::vector<int64_t> many;
  // One sample a millisecond, so the count limit cuts before the span limit does. This relies on
  // kRunSamples milliseconds fitting within kRunSpanMs.
  for (std::size_t i = 0; i < 2 * kRunSamples + 3; ++i) many.push_back(static_cast<int64_t>(i));
  const int64_t big = std::numeric_limits<int64_t>::max();
  const int64_t small = std::numeric_limits<int64_t>::min();
  // In the case counted from the run's start no gap between neighbours exceeds the span, so
  // measuring gaps would never cut. Measured from 0, kRunSpanMs + 1 is too far and opens a second
  // run, which 2 * kRunSpanMs + 1 still fits exactly: 3 and 2.
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {42}, {1}},
      {"count", many, {kRunSamples, kRunSamples, 3}},
      {"span exactly an hour stays", {0, kRunSpanMs}, {2}},
      {"a millisecond more is cut", {0, kRunSpanMs + 1}, {1, 1}},
      {"span counted from the run's start", {0, 1000, kRunSpanMs, kRunSpanMs + 1, 2 * kRunSpanMs + 1}, {3, 2}},
      {"ends of int64 do not overflow", {small, 0, big - 1, big}, {1, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Sample> s = at_times(c.times);
    std::vector<std::size_t> runs = {99};  // replaced, not appended to
    cut_runs(s, runs);
    EXPECT_EQ(runs, c.runs);
  }
}

}  // namespace
}  // namespace satcon::archive_internal
