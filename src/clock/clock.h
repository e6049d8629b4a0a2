// Calendar and monotonic time behind one small interface, so tests can set both; the text of a
// calendar time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace satcon {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 00:00 UTC (no leap seconds).
  virtual int64_t now_ms() = 0;
  // Milliseconds of a clock that never steps back, for deadlines and intervals.
  virtual int64_t steady_ms() = 0;
  // Whole seconds since 1970, UTC: what the frame text's time line shows.
  std::time_t now() { return static_cast<std::time_t>(floor_div(now_ms(), 1000)); }

 private:
  static int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
};

// The times in ms since 1970 that have a calendar text with a four-digit year: from 0000-01-01
// up to (not including) 10000-01-01.
inline constexpr int64_t kCalendarFirstMs = -62167219200000;
inline constexpr int64_t kCalendarEndMs = 253402300800000;
inline constexpr bool has_calendar_text(int64_t ms) { return ms >= kCalendarFirstMs && ms < kCalendarEndMs; }

// "1989-02-14T06:07:08.123Z" and its terminator.
inline constexpr std::size_t kIsoTimeSize = 25;
// The ISO 8601 UTC text of a time in ms since 1970 (proleptic Gregorian, no leap seconds), the
// one form every output, post and page gives a time in. False, with `out` empty, for a time
// without a calendar text.
bool format_iso_time(int64_t time_ms, char (&out)[kIsoTimeSize]);

// The system's clocks.
class SystemClock final : public Clock {
 public:
  int64_t now_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  int64_t steady_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
};

// A clock that stands still until a test moves it; both readings move together.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::time_t t = 0) : ms_(static_cast<int64_t>(t) * 1000) {}
  int64_t now_ms() override { return ms_; }
  int64_t steady_ms() override { return ms_; }
  void set(std::time_t t) { ms_ = static_cast<int64_t>(t) * 1000; }
  void set_ms(int64_t ms) { ms_ = ms; }
  void advance(std::time_t s) { ms_ += static_cast<int64_t>(s) * 1000; }
  void advance_ms(int64_t ms) { ms_ += ms; }

 private:
  int64_t ms_;
};

}  // namespace satcon
