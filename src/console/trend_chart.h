// G: the trend chart of one channel of the current satellite, following new frames: the
// channel a typed answer names.
#pragma once

#include <optional>
#include <string_view>

#include "console/console.h"

namespace satcon {

// The channel a typed answer names in `table`: a decimal number ("35"), a hexadecimal one as
// the calibration files write them ("23h", "0x23"), or the start of a channel's name, in either
// case (the first in channel order). Nothing when it names none.
std::optional<int> chart_channel(std::string_view answer, const ChannelTable& table);

}  // namespace satcon
