// Runs of one channel's samples and their JSON text, the form the `samples` table stores so
// that a bulk import writes one row per run rather than one per value, and the sqlite3 shell
// can still open them with json_each.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "archive/samples.h"

namespace satcon::archive_internal {

namespace {

// Longest number written: an int64 (20 characters with its sign) or a float's shortest form.
constexpr int kNumberMax = 24;

// The two digits of 0-99, for numbers written two digits at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `v` at `p`, giving the end: numbers below a billion (all but the rarest a run holds)
// two digits at a time from the end, any other through to_chars.
template <class T>
char* put_number(char* p, T v) {
  if (v >= 0 && v < 1000000000) {
    auto u = static_cast<uint32_t>(v);
    int n = 1;
    for (uint32_t bound = 10; n < 9 && u >= bound; bound *= 10) ++n;
    char* const end = p + n;
    char* q = end;
    while (u >= 100) {
      const uint32_t r = u % 100;
      u /= 100;
      q -= 2;
      std::memcpy(q, kDigitPairs + 2 * r, 2);
    }
    if (u >= 10) {
      std::memcpy(q - 2, kDigitPairs + 2 * u, 2);
    } else {
      q[-1] = static_cast<char>('0' + u);
    }
    return end;
  }
  return std::to_chars(p, p + kNumberMax, v).ptr;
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

char* put_value(char* p, float v, unsigned raw, ValueTexts* texts) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if (texts != nullptr && raw < 256) {
    ValueTexts::Text& t = texts->by_raw[raw];
    if (t.len == 0 || t.bits != bits) {
      static_assert(sizeof t.text >= kNumberMax + 2);
      t.len = static_cast<uint8_t>(value_text(v, t.text));
      t.bits = bits;
    }
    std::memcpy(p, t.text, t.len);
    return p + t.len;
  }
  return p + value_text(v, p);
}

// The most one sample takes: "[", four numbers and a value with their commas, "]" and ",".
constexpr std::size_t kSampleMax = 1 + 4 * (kNumberMax + 1) + kNumberMax + 2 + 2;

bool earlier(const Sample& a, const Sample& b) {
  if (a.time_ms != b.time_ms) return a.time_ms < b.time_ms;
  if (a.frame != b.frame) return a.frame < b.frame;
  return a.seq < b.seq;
}

}  // namespace

void append_samples_json(const Sample* samples, std::size_t n, std::string& out, ValueTexts* texts) {
  // Written a piece at a time through a buffer of its own: growing `out` by the most a run
  // could take would zero far more than the text it holds.
  char buf[64 * kSampleMax];
  char* p = buf;
  *p++ = '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<std::size_t>(buf + sizeof buf - p) < kSampleMax + 1) {
      out.append(buf, static_cast<std::size_t>(p - buf));
      p = buf;
    }
    const Sample& s = samples[i];
    if (i > 0) *p++ = ',';
    *p++ = '[';
    // Differences in uint64 so that the extremes wrap as they would in int64 without undefined
    // behaviour; a run's times span at most an hour and its frames are near one another.
    p = put_number(p, static_cast<int64_t>(static_cast<uint64_t>(s.time_ms) - static_cast<uint64_t>(samples[0].time_ms)));
    *p++ = ',';
    p = put_number(p, static_cast<int64_t>(static_cast<uint64_t>(s.frame) - static_cast<uint64_t>(samples[0].frame)));
    *p++ = ',';
    p = put_number(p, s.seq);
    *p++ = ',';
    p = put_number(p, s.raw);
    *p++ = ',';
    // JSON has no NaN or infinity: a calibration that gives one has no value to keep.
    if (s.calibrated && std::isfinite(s.value)) {
      p = put_value(p, s.value, s.raw, texts);
    } else {
      std::memcpy(p, "null", 4);
      p += 4;
    }
    *p++ = ']';
  }
  *p++ = ']';
  out.append(buf, static_cast<std::size_t>(p - buf));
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
