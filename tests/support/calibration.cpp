// Calibration-file lines for tests.
#include "support/calibration.h"

#include <cstdio>

namespace satcon::support {

std::string cal_line(int channel, std::string_view name, double a, double b, double c, std::string_view units) {
  std::string line(59, ' ');
  // A field longer than its room runs into the next column, where the next field is written over it.
  auto put = [&line](std::size_t col, std::string_view s) {
    if (line.size() < col + s.size()) line.resize(col + s.size(), ' ');
    line.replace(col, s.size(), s);
  };
  char num[32];
  std::snprintf(num, sizeof num, "%02X", channel & 0xFF);
  put(0, num);
  put(6, name.substr(0, 15));
  std::snprintf(num, sizeof num, "%.6g", a);
  put(21, num);
  std::snprintf(num, sizeof num, "%.6g", b);
  put(34, num);
  std::snprintf(num, sizeof num, "%.6g", c);
  put(46, num);
  put(59, units);
  return line + "\n";
}

}  // namespace satcon::support
