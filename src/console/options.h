// The console's command line: the options, the settings string and the idle option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "console/state.h"
#include "pacsat/collector.h"
#include "tnc/port.h"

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
  bool transmit = false;      // --transmit: ask the satellites (needs --callsign)
  std::string tx_log;         // --tx-log FILE: a line for each frame sent and each failure
  bool auto_fill = false;     // --auto-fill: ask for the directory's and files' holes unasked
  std::string request_interval;  // --request-interval SECONDS: at most one request a satellite
  std::string pass_end;       // --pass-end SECONDS: a satellite unheard this long is not asked
  std::string pacsat_dir;     // --pacsat-dir DIR: the broadcasts' download folder; "": the default
  PacsatLimits pacsat_limits; // --pacsat-max-files, --pacsat-max-mib
  std::size_t archive_queue = 0;  // --archive-queue N: values waiting at most (0: the default)
  std::optional<std::string> tle;        // --tle FILE: element sets for the passes (P)
  std::optional<std::string> alt;        // --alt METRES: the station's height
  std::optional<std::string> min_elevation;  // --min-elevation DEGREES of a pass
  std::vector<std::string> downlinks;    // --downlink SAT=MHZ, each
  std::string http;           // --http ADDR:PORT: the read-only web view, checked
  std::string error;          // for Action::error: the one line to print
};

// What --transmit and its options make of the station.
struct TransmitSettings {
  bool transmit = false;
  AddressField own;           // the station's AX.25 address
  int64_t interval_ms = 10000;
  int64_t pass_end_ms = 60000;
};
// Checks the transmit options as a whole: --callsign must be an AX.25 callsign with
// --transmit, the transmit options need --transmit. False with one line in `error`.
bool transmit_settings_for(const StartupOptions& options, TransmitSettings& out, std::string& error);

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
