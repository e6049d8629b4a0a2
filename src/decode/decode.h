// satcon-decode: its command line (the options, their usage and help texts, the names of the
// output formats and chart windows) and its actions: received frames (captures, standard input,
// a live line) to records, the archive and telemetry servers; charts, passes and the PACSAT
// directory from the archive.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chart/chart.h"
#include "clock/clock.h"
#include "orbit/orbit.h"
#include "pacsat/collector.h"
#include "sids/sids.h"

namespace satcon {

// none: no records at all, for a bulk import into the archive or forwarding alone.
enum class OutputFormat { text, json, csv, hex, none };

// "text", "json", "csv", "hex", "none"; false for anything else.
bool parse_output_format(std::string_view name, OutputFormat& out);

// The command line of satcon-decode.
struct DecodeOptions {
  // chart: print a chart of the archive and read no input; passes: print predicted passes;
  // pacsat_list: print the PACSAT directory of the archive.
  enum class Action { run, chart, passes, pacsat_list, help, version, usage_error };
  Action action = Action::run;
  OutputFormat format = OutputFormat::text;
  std::string cal_dir = ".";
  bool quiet = false;
  std::vector<std::string> inputs;   // capture files; "-" is standard input; none means "-"
  std::string device;                // --device PATH
  std::string settings = "COM1:4800,N,8,1";  // --settings for --device
  std::string kiss_tcp;              // --kiss-tcp HOST[:PORT]
  std::string archive;               // --archive FILE
  std::string chart;                 // --chart CHANNEL, as typed
  std::string satellite;             // --satellite NAME of --chart, in upper case
  ChartWindow window = ChartWindow::last_pass;  // --window of --chart
  sids::Options forwarding;          // --sids URL..., --callsign, --lat, --lon, checked
  std::string pacsat_dir;            // --pacsat-dir DIR: collect the broadcasts there
  PacsatLimits pacsat_limits;        // --pacsat-max-files, --pacsat-max-mib
  std::size_t archive_queue = 0;     // --archive-queue N (0: the default)
  bool pacsat_list = false;          // --pacsat-list
  orbit::PredictionOptions prediction;  // --tle FILE, --lat, --lon, --alt, --min-elevation, --downlink
  std::optional<double> from;        // --from of --passes, seconds since 1970 UTC; none: now
  double hours = 24;                 // --hours of --passes
  std::string http;                  // --http ADDR:PORT of the web view, checked; "" for none
  std::string error;                 // for usage_error: what was wrong
};

// Reads the arguments (argv[0] is the program's name).
DecodeOptions parse_decode_arguments(int argc, const char* const* argv);
// The usage lines ("Usage: satcon-decode ...").
const char* decode_usage_text();
// What --help prints after the usage lines: the options.
const char* decode_help_text();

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
