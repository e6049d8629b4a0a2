// satcon-decode's command line: the options, their usage and help texts, and the names of the
// output formats and chart windows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chart/chart.h"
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

// "last-pass", "6h", "day", "week", "all"; false for anything else.
bool parse_chart_window(std::string_view name, ChartWindow& out);

}  // namespace satcon
