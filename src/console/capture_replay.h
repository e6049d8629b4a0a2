// F: the replay of a raw capture through the decoders.
#pragma once

#include "console/console.h"

namespace satcon {

// What one replay pass met.
enum class ReplayEvent { end_of_file, frame, status_frame };
// One replay pass: the next frame of `file` formatted and, by its text, decoded onto the screen.
ReplayEvent replay_pass(Console& c, CaptureReader& file);

}  // namespace satcon
