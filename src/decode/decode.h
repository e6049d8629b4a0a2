// satcon-decode's actions: received frames (captures, standard input, a live line) to records,
// the archive and telemetry servers; charts, passes and the PACSAT directory from the archive.
#pragma once

#include <cstdio>

#include "clock/clock.h"
#include "decode/options.h"

namespace satcon {

// What a run needs of its surroundings, so tests can run it in-process.
struct DecodeEnv {
  Clock& clock;
  int out_fd = 1;           // records
  std::FILE* err = stderr;  // warnings, errors, progress
  bool err_is_terminal = false;
  int in_fd = 0;            // "-"
};

// Decodes each input in turn (files, "-" for in_fd) to out_fd through one buffer. An input that
// cannot be opened or read is named on err with the reason and the others are still decoded.
// With --archive and --sids the frames also go to the archive and the servers, whose state is
// reported on err, and a line of counts each at the end. Gives the exit status: 0, or 1 when an
// input failed, the archive or forwarding could not be started, or values did not reach the
// archive; on a closed output (EPIPE) the rest of the output is dropped and that is no failure.
int decode_inputs(const DecodeOptions& options, DecodeEnv& env);

// Decodes a live line (--device or --kiss-tcp) until SIGINT or SIGTERM, archiving and
// forwarding as decode_inputs does; the line is reopened or reconnected while it is gone.
// Gives the exit status.
int decode_live(const DecodeOptions& options, DecodeEnv& env);

// --chart: the chart of one channel of one satellite from the archive, as 24 lines on out_fd.
// Gives 0, or 1 with one line on err for an archive that cannot be read or a satellite or
// channel it does not hold.
int print_chart(const DecodeOptions& options, DecodeEnv& env);

// --pacsat-list: the PACSAT directory of the archive, one file a line (text) or a JSON object a
// line, newest first. Gives 0, or 1 with one line on err when the archive cannot be read.
int print_pacsat_list(const DecodeOptions& options, DecodeEnv& env);
// --passes: the passes of the four satellites from --tle over --from (default now) and
// --hours, in time order, as text, JSON Lines or CSV on out_fd; with --archive they are also
// kept there, replacing what was predicted before for that time. Bad element sets and old
// ones are named on err. Gives 0, or 1 with one line on err when the file cannot be read,
// holds none of the four satellites or the archive cannot take the passes.
int print_passes(const DecodeOptions& options, DecodeEnv& env);
// The satellites' orbits from --tle, chosen for the time `at` (seconds since 1970 UTC), their
// refused sets and warnings told on env.err; false (told) when the file cannot be read or holds
// none of the four.
bool load_orbits(const orbit::PredictionOptions& options, double at, DecodeEnv& env, orbit::SatelliteOrbits& out);

}  // namespace satcon
