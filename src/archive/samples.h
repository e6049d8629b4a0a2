// Runs of samples, for the archive's own sources: how the values of one channel are cut into
// rows of `samples` and the JSON text each row holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace satcon::archive_internal {

// A row of `samples` holds at most this many values of one channel, over at most this span,
// so a range query finds every row that may hold a time by first_ms alone.
inline constexpr std::size_t kRunSamples = 512;
inline constexpr int64_t kRunSpanMs = 3600000;

// One value as a row of `samples` keeps it.
struct Sample {
  int64_t time_ms = 0;
  int64_t frame = 0;  // frames.id
  int seq = 0;        // position of the value in its frame
  unsigned raw = 0;
  bool calibrated = false;
  float value = 0;
};

// The texts of one channel's values already written, by raw byte: a channel's engineering value
// follows from its raw byte, so a run mostly repeats texts it has made before.
struct ValueTexts {
  struct Text {
    uint32_t bits = 0;  // of the float it is the text of
    uint8_t len = 0;    // 0: none yet
    char text[27] = {};
  };
  Text by_raw[256];
};

// Appends the JSON text of a run: [[dt,df,seq,raw,value],...] where dt and df are the time and
// the frame id less those of the run's first sample (its row's first_ms and first_frame), so the
// text stays short; value is null when absent (uncalibrated, or not a finite number), else the
// shortest decimal that reads back as the same 32-bit float, always with a point or exponent.
// `texts`, when given, keeps the value texts of the run's channel from run to run.
void append_samples_json(const Sample* samples, std::size_t n, std::string& out, ValueTexts* texts = nullptr);

// Sorts one channel's samples by time (then frame and position) and cuts them into runs that
// fit a row: gives the length of each run, in order.
void cut_runs(std::vector<Sample>& samples, std::vector<std::size_t>& run_lengths);

}  // namespace satcon::archive_internal
