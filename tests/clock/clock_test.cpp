// The ISO 8601 text of a time, at the edges of the calendar and of the day.
#include "clock/clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace satcon {
namespace {

TEST(IsoTime, Table) {
  struct Case {
    int64_t ms;
    const char* text;  // nullptr: not representable
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {603439628123, "1989-02-14T06:07:08.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000 + 999, "2000-02-29T00:00:00.999Z"},
      {4107585600050, "2100-03-01T12:00:00.050Z"},  // 2100 is no leap year
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {kCalendarFirstMs, "0000-01-01T00:00:00.000Z"},
      {-62162035200000, "0000-03-01T00:00:00.000Z"},  // year 0 is a leap year
      {253402300800000, nullptr},                     // year 10000
      {kCalendarFirstMs - 1, nullptr},
      {INT64_MAX, nullptr},
      {INT64_MIN, nullptr},
  };
  for (const Case& c : cases) {
    char out[kIsoTimeSize] = "x";
    const bool ok = format_iso_time(c.ms, out);
    EXPECT_EQ(ok, c.text != nullptr) << c.ms;
    EXPECT_STREQ(out, c.text ? c.text : "") << c.ms;
  }
}

}  // namespace
}  // namespace satcon
