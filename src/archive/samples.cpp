// Runs of one channel's samples and their JSON text, the form the `samples` table stores so
// that a bulk import writes one row per run rather than one per value, and the sqlite3 shell
// can still open them with json_each.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "archive/internal.h"

namespace satcon::archive_internal {

namespace {

// Longest number written: an int64 (20 characters with its sign) or a float's shortest form.
constexpr int kNumberMax = 24;

template <class T>
void put_number(std::string& out, T v) {
  char buf[kNumberMax];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ec == std::errc{} ? static_cast<std::size_t>(r.ptr - buf) : 0);
}

// A value always reads back as a real number, never as an integer: "6.0", not "6". Gives the
// length written into `buf`, which has room for kNumberMax + 2.
std::size_t value_text(float v, char* buf) {
  const auto r = std::to_chars(buf, buf + kNumberMax, v);
  std::size_t n = r.ec == std::errc{} ? static_cast<std::size_t>(r.ptr - buf) : 0;
  bool real = false;
  for (std::size_t i = 0; i < n && !real; ++i) real = buf[i] == '.' || buf[i] == 'e';
  if (!real) {
    buf[n++] = '.';
    buf[n++] = '0';
  }
  return n;
}

void put_value(std::string& out, float v, unsigned raw, ValueTexts* texts) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if (texts != nullptr && raw < 256) {
    ValueTexts::Text& t = texts->by_raw[raw];
    if (t.len == 0 || t.bits != bits) {
      static_assert(sizeof t.text >= kNumberMax + 2);
      t.len = static_cast<uint8_t>(value_text(v, t.text));
      t.bits = bits;
    }
    out.append(t.text, t.len);
    return;
  }
  char buf[kNumberMax + 2];
  out.append(buf, value_text(v, buf));
}

bool earlier(const Sample& a, const Sample& b) {
  if (a.time_ms != b.time_ms) return a.time_ms < b.time_ms;
  if (a.frame != b.frame) return a.frame < b.frame;
  return a.seq < b.seq;
}

}  // namespace

void append_samples_json(const Sample* samples, std::size_t n, std::string& out, ValueTexts* texts) {
  out.push_back('[');
  for (std::size_t i = 0; i < n; ++i) {
    const Sample& s = samples[i];
    if (i > 0) out.push_back(',');
    out.push_back('[');
    // Differences in uint64 so that the extremes wrap as they would in int64 without undefined
    // behaviour; a run's times span at most an hour and its frames are near one another.
    put_number(out, static_cast<int64_t>(static_cast<uint64_t>(s.time_ms) - static_cast<uint64_t>(samples[0].time_ms)));
    out.push_back(',');
    put_number(out, static_cast<int64_t>(static_cast<uint64_t>(s.frame) - static_cast<uint64_t>(samples[0].frame)));
    out.push_back(',');
    put_number(out, s.seq);
    out.push_back(',');
    put_number(out, s.raw);
    out.push_back(',');
    // JSON has no NaN or infinity: a calibration that gives one has no value to keep.
    if (s.calibrated && std::isfinite(s.value)) {
      put_value(out, s.value, s.raw, texts);
    } else {
      out.append("null");
    }
    out.push_back(']');
  }
  out.push_back(']');
}

void cut_runs(std::vector<Sample>& samples, std::vector<std::size_t>& run_lengths) {
  run_lengths.clear();
  // A capture's frames come in time order, so the sort is rarely needed.
  if (!std::is_sorted(samples.begin(), samples.end(), earlier)) {
    std::stable_sort(samples.begin(), samples.end(), earlier);
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Compared as a difference from the run's start so that times near the ends of int64 do not
    // overflow: times are sorted, so the difference is never negative.
    const bool full = i - start == kRunSamples ||
                      static_cast<uint64_t>(samples[i].time_ms) - static_cast<uint64_t>(samples[start].time_ms) >
                          static_cast<uint64_t>(kRunSpanMs);
    if (i > start && full) {
      run_lengths.push_back(i - start);
      start = i;
    }
  }
  if (start < samples.size()) run_lengths.push_back(samples.size() - start);
}

}  // namespace satcon::archive_internal
