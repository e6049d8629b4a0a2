// F: the replay of a raw capture through the decoders.
#pragma once

#include "console/console.h"
#include "console/frames.h"

namespace satcon {

// What one replay pass met.
enum class ReplayEvent { end_of_file, frame, status_frame };
// One replay pass: the next frame of `file` through the replay's pipeline, shown by its screen.
ReplayEvent replay_pass(ConsoleFrames& frames, CaptureReader& file);

}  // namespace satcon
