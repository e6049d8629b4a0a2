// Calibration-file lines for tests: one channel's fields at the columns the console reads them.
#pragma once

#include <string>
#include <string_view>

namespace satcon::support {

// One line: the channel number (two hex digits) at column 0, the name (cut to 15) at 6, the
// coefficients a, b and c at 21, 34 and 46 (%g with six digits) and the units at 59, columns
// counted from 0, ending in a line feed.
std::string cal_line(int channel, std::string_view name, double a, double b, double c, std::string_view units);

}  // namespace satcon::support
