// ISO 8601 text by arithmetic on the day count: no gmtime call per frame.
#include "clock/clock.h"

namespace satcon {

namespace {

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// Writes `v` (not negative) as exactly `width` decimal digits at p.
char* put_digits(char* p, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

}  // namespace

bool format_iso_time(int64_t time_ms, char (&out)[kIsoTimeSize]) {
  out[0] = '\0';
  if (!has_calendar_text(time_ms)) return false;
  constexpr int64_t kDayMs = 86400000;
  const int64_t in_day = ((time_ms % kDayMs) + kDayMs) % kDayMs;
  const int64_t days = (time_ms - in_day) / kDayMs;
  int64_t year = 0;
  int month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char* p = out;
  p = put_digits(p, year, 4);
  *p++ = '-';
  p = put_digits(p, month, 2);
  *p++ = '-';
  p = put_digits(p, day, 2);
  *p++ = 'T';
  p = put_digits(p, in_day / 3600000, 2);
  *p++ = ':';
  p = put_digits(p, in_day / 60000 % 60, 2);
  *p++ = ':';
  p = put_digits(p, in_day / 1000 % 60, 2);
  *p++ = '.';
  p = put_digits(p, in_day % 1000, 3);
  *p++ = 'Z';
  *p = '\0';
  return true;
}

}  // namespace satcon
