// The console's command line: the options, the settings string and the idle option.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "console/state.h"
#include "pacsat/collector.h"
#include "tnc/port.h"
#include "tnc/settings.h"

namespace satcon {

// What the command line asked for, beyond the settings string and the idle option.
struct StartupOptions {
  enum class Action { run, help, version, error };
  Action action = Action::run;
  std::string device;         // --device PATH: the TNC's tty instead of COMn's
  std::string kiss_tcp;       // --kiss-tcp HOST[:PORT]: a software TNC's KISS port
  std::string cal_dir = ".";  // --cal-dir DIR: where the calibration files are
  bool timestamps = false;    // --timestamps: a KISS timestamp frame before each frame in the raw capture
  std::string archive;        // --archive FILE: the telemetry archive (SQLite)
  std::vector<std::string> sids;         // --sids URL, each a telemetry server to forward to
  std::optional<std::string> callsign;   // --callsign CALL: the receiving station
  std::optional<std::string> lat, lon;   // --lat, --lon DEGREES: where it is
  std::string pacsat_dir;     // --pacsat-dir DIR: the broadcasts' download folder; "": the default
  PacsatLimits pacsat_limits; // --pacsat-max-files, --pacsat-max-mib
  std::optional<std::string> tle;        // --tle FILE: element sets for the passes (P)
  std::optional<std::string> alt;        // --alt METRES: the station's height
  std::optional<std::string> min_elevation;  // --min-elevation DEGREES of a pass
  std::vector<std::string> downlinks;    // --downlink SAT=MHZ, each
  std::string http;           // --http ADDR:PORT: the read-only web view, checked
  std::string error;          // for Action::error: the one line to print
};

// Reads the arguments: the options with their values first, then by first character
// (upper-cased) 'C' a settings string into state.com_settings (the last wins), 'D' idle release.
StartupOptions parse_arguments(int argc, const char* const* argv, ConsoleState& state);
// The short usage text for -h/--help.
const char* usage_text();
// Where the port's bytes come from: COM1/COM2 devices, no line for COM3-8, or what the options
// name. False with one line in `error` when an option's value is unusable.
bool port_spec_for(const ComSettings& settings, const StartupOptions& options, PortSpec& spec,
                   std::string& error);

}  // namespace satcon
