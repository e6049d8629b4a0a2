// The console's command line.
#include "console/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "files/regular_file.h"

#include "tnc/port.h"
#include "web/web.h"

namespace satcon {

namespace {

// Options that take the next argument as their value.
struct ValueOption {
  const char* name;
  // A pointer to member, so one loop in parse_arguments can store any of these values with
  // o.*opt.field. Only plain std::string fields fit here, and for them an empty string means the
  // option was not given.
  std::string StartupOptions::*field;
};
// Names are compared whole, so the order of the rows does not matter. An option given twice keeps
// its last value.
constexpr ValueOption kValueOptions[] = {
    {"--device", &StartupOptions::device},
    {"--kiss-tcp", &StartupOptions::kiss_tcp},
    {"--cal-dir", &StartupOptions::cal_dir},
    {"--archive", &StartupOptions::archive},
    {"--tx-log", &StartupOptions::tx_log},
    {"--request-interval", &StartupOptions::request_interval},
    {"--pass-end", &StartupOptions::pass_end},
    {"--pacsat-dir", &StartupOptions::pacsat_dir},
    {"--http", &StartupOptions::http},
};

// A whole number from 1 to `max`.
bool parse_count(const char* v, uint64_t& out, uint64_t max = 100'000'000) {
  // strtoull alone would skip leading blanks and accept a sign, turning "-1" into a huge number,
  // so the first character must be a digit. This also refuses the empty string, whose first
  // character is the terminator.
  if (v == nullptr || *v < '0' || *v > '9') return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and leaves it alone on success, so an older error
  // has to be cleared first.
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  // The test of *end refuses trailing text such as "10k". On any refusal `out` keeps the value it
  // had.
  if (errno != 0 || *end != '\0' || n == 0 || n > max) return false;
  out = n;
  return true;
}

// --pacsat-max-files and --pacsat-max-mib: 1 to 2^20.
bool parse_limit(const char* v, uint64_t& out) { return parse_count(v, out, 1ull << 20); }

// Starts from fresh options, so nothing parsed before the error goes out with it; main prints the
// message and exits with 1.
StartupOptions failed(std::string message) {
  StartupOptions o;
  o.action = StartupOptions::Action::error;
  o.error = std::move(message);
  return o;
}

}  // namespace

// One literal that ends in its own newline, since main prints it with fputs. The defaults named in
// it are plain text and have to be kept in step by hand.
const char* usage_text() {
  return "usage: satcon [COMn:baud,parity,bits,stop] [D] [--device PATH | --kiss-tcp HOST[:PORT]]\n"
         "              [--cal-dir DIR] [--timestamps] [--archive FILE [--archive-queue N]]\n"
         "              [--sids URL... --callsign CALL --lat DEGREES --lon DEGREES]\n"
         "              [--tle FILE --lat DEGREES --lon DEGREES [--alt METRES] [--min-elevation DEGREES]\n"
         "               [--downlink SAT=MHZ]]\n"
         "              [--pacsat-dir DIR] [--pacsat-max-files N] [--pacsat-max-mib M] [--http ADDR:PORT]\n"
         "              [--transmit --callsign CALL [--auto-fill] [--tx-log FILE]\n"
         "               [--request-interval SECONDS] [--pass-end SECONDS]]\n"
         "  COMn:...        serial settings (default COM1:4800,N,8,1); COM1 is /dev/ttyS0, COM2 /dev/ttyS1\n"
         "  D               idle release: wait for input instead of polling\n"
         "  --device PATH   read the TNC from this tty or pseudo-terminal\n"
         "  --kiss-tcp H:P  read a software TNC's KISS TCP port (default port 8001)\n"
         "  --cal-dir DIR   directory of the calibration files PACSAT, DOVE, WEBER, LUSAT\n"
         "  --timestamps    write a KISS timestamp frame before each frame in the raw capture\n"
         "  --archive FILE  keep every telemetry and status value in this SQLite archive\n"
         "  --archive-queue N  values waiting to be written at most (default 250000)\n"
         "  --sids URL      forward the satellites' frames to this telemetry server (repeatable),\n"
         "                  with --callsign CALL --lat DEGREES --lon DEGREES of this station\n"
         "  --tle FILE      element sets of the satellites, for the passes the P key shows; with\n"
         "                  --lat, --lon and --alt (metres, default 0) of this station\n"
         "  --min-elevation D  passes above D degrees only (default 0)\n"
         "  --downlink S=MHZ   a satellite's downlink for its Doppler shift (e.g. DOVE=145.825)\n"
         "  --pacsat-dir D  download folder of the PACSAT broadcasts (default\n"
         "                  $XDG_DATA_HOME/satcon/pacsat, else ~/.local/share/satcon/pacsat)\n"
         "  --pacsat-max-files N, --pacsat-max-mib M\n"
         "                  partial files kept per satellite (default 1000) and their bytes (64 MiB)\n"
         "  --http A:P      serve the read-only web view on ADDR:PORT (:PORT is 127.0.0.1 only)\n"
         "  --transmit      ask the satellites for missing files and directory entries, as the\n"
         "                  station --callsign CALL (an AX.25 callsign, e.g. PE1ABC-7)\n"
         "  --auto-fill     ask unasked while a satellite is heard: its directory, then the files\n"
         "                  with the fewest bytes missing\n"
         "  --tx-log FILE   append a line for each frame sent and each failed send\n"
         "  --request-interval S  at most one request a satellite in S seconds (default 10)\n"
         "  --pass-end S    a satellite not heard for S seconds is not asked (default 60)\n"
         "  --version       print the version\n"
         "keys: D capture on/off, T telemetry view, F replay a raw capture, G trend chart, P passes,\n"
         "      B broadcast directory, U shell, Q quit\n";
}

// One pass from left to right: flags first, then the options with values, and last the bare
// settings string and D. Results go into the returned options, except the settings string and idle
// release, which are written straight into `state`. The first error ends the pass.
StartupOptions parse_arguments(int argc, const char* const* argv, ConsoleState& state) {
  StartupOptions o;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Returns at once, so arguments after --help are not looked at, while an error in an earlier
    // one is reported instead of the help.
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      o.action = StartupOptions::Action::help;
      return o;
    }
    if (std::strcmp(arg, "--version") == 0) {
      o.action = StartupOptions::Action::version;
      return o;
    }
    if (std::strcmp(arg, "--timestamps") == 0) {
      o.timestamps = true;
      continue;
    }
    if (std::strcmp(arg, "--transmit") == 0) {
      o.transmit = true;
      continue;
    }
    if (std::strcmp(arg, "--auto-fill") == 0) {
      o.auto_fill = true;
      continue;
    }
    // A `continue` inside the table loops only moves to the next row; this flag carries the match
    // out to the argument loop.
    bool consumed = false;
    for (const ValueOption& opt : kValueOptions) {
      if (std::strcmp(arg, opt.name) != 0) continue;
      // A value is taken whatever it looks like, so a device or host beginning with c or d
      // never counts as a settings string or the idle option.
      if (i + 1 >= argc) return failed(std::string("satcon: ") + opt.name + " needs a value (see --help)");
      // An empty value would quietly mean "not given" and open COM1's device instead.
      if (argv[i + 1][0] == '\0') return failed(std::string("satcon: ") + opt.name + " needs a value, not an empty one");
      // Stepping i past the value keeps the outer loop from reading it as an argument of its own.
      o.*opt.field = argv[++i];
      consumed = true;
    }
    if (consumed) continue;
    // The forwarding options: checked as a whole once all are read.
    struct Forwarding {
      const char* name;
      // Optional, unlike the fields of kValueOptions: main passes a null pointer to the checks for
      // an option that was not given, which an empty string could not express.
      std::optional<std::string> StartupOptions::*field;
    };
    static constexpr Forwarding kForwarding[] = {
        {"--callsign", &StartupOptions::callsign}, {"--lat", &StartupOptions::lat}, {"--lon", &StartupOptions::lon},
        {"--tle", &StartupOptions::tle},           {"--alt", &StartupOptions::alt},
        {"--min-elevation", &StartupOptions::min_elevation}};
    if (std::strcmp(arg, "--pacsat-max-files") == 0 || std::strcmp(arg, "--pacsat-max-mib") == 0) {
      uint64_t n = 0;
      if (i + 1 >= argc || !parse_limit(argv[i + 1], n))
        return failed(std::string("satcon: ") + arg + " needs a whole number from 1 to 1048576");
      ++i;
      // "--pacsat-max-" is 13 characters long, so arg[13] is the first letter that differs: 'f' of
      // files or 'm' of mib. The MiB count becomes bytes by the shift: 64 gives 67108864, and the
      // largest, 2^20, gives 2^40, which still fits 64 bits.
      if (arg[13] == 'f') o.pacsat_limits.max_files = static_cast<std::size_t>(n);
      else o.pacsat_limits.max_piece_bytes = n << 20;
      continue;
    }
    if (std::strcmp(arg, "--archive-queue") == 0) {
      uint64_t n = 0;
      // Uses parse_count's default maximum, which the message below repeats as a number; change
      // both together.
      if (i + 1 >= argc || !parse_count(argv[i + 1], n))
        return failed("satcon: --archive-queue needs a whole number from 1 to 100000000");
      ++i;
      o.archive_queue = static_cast<std::size_t>(n);
      continue;
    }
    if (std::strcmp(arg, "--sids") == 0) {
      if (i + 1 >= argc) return failed("satcon: --sids needs a URL (see --help)");
      // Each --sids adds a server instead of replacing the last one. The URL is not examined here;
      // main hands the whole list to sids::check_options.
      o.sids.push_back(argv[++i]);
      continue;
    }
    if (std::strcmp(arg, "--downlink") == 0) {
      if (i + 1 >= argc) return failed("satcon: --downlink needs SAT=MHZ (see --help)");
      o.downlinks.push_back(argv[++i]);
      continue;
    }
    for (const Forwarding& f : kForwarding) {
      if (std::strcmp(arg, f.name) != 0) continue;
      if (i + 1 >= argc) return failed(std::string("satcon: ") + f.name + " needs a value (see --help)");
      o.*f.field = argv[++i];
      consumed = true;
    }
    if (consumed) continue;
    // Only the first letter decides from here on, in either case: C begins a settings string, D
    // asks for idle release.
    char first = arg[0];
    if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
    if (first == 'C') {
      const std::size_t n = std::strlen(arg);
      // A length equal to the buffer's size is refused too, because the terminator needs the last
      // byte; the copy below takes n + 1 bytes.
      if (n >= sizeof state.com_settings)
        return failed(std::string("satcon: settings string \"") + escape_controls(arg) + "\" is longer than " +
                      std::to_string(sizeof state.com_settings - 1) + " characters");
      std::memcpy(state.com_settings, arg, n + 1);
      // Only the stored copy gets the capital, the rest stays as typed. A later settings string
      // replaces an earlier one.
      state.com_settings[0] = first;
    } else if (first == 'D') {
      state.idle_release = true;
    }
  }
  // Tested after the loop because the two may come in either order.
  if (!o.device.empty() && !o.kiss_tcp.empty())
    return failed("satcon: give either --device or --kiss-tcp, not both");
  if (!o.http.empty()) {
    std::string host, why;
    int port = 0;
    // The host and port found here are dropped; the call serves to refuse a bad endpoint early.
    // main parses the same text again without looking at the result, so it depends on this check.
    if (!web::parse_http_endpoint(o.http, host, port, why)) return failed("satcon: " + why);
  }
  return o;
}

namespace {

// An empty text means the option was not given: the call succeeds and `ms` keeps its default.
// Otherwise the seconds are stored as milliseconds, so "90" gives 90000.
bool seconds_option(const std::string& text, const char* name, int64_t& ms, std::string& error) {
  if (text.empty()) return true;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // strtol clamps a number too large for long to the type's limit, so the range test catches
  // overflow without errno. Text with no digits leaves `end` at its start, where *end is not the
  // terminator.
  if (*end != '\0' || v < 1 || v > 3600) {
    error = std::string("satcon: ") + name + " \"" + text + "\" is not a number of seconds from 1 to 3600";
    return false;
  }
  ms = static_cast<int64_t>(v) * 1000;
  return true;
}

}  // namespace

// Turns the option texts into checked settings, beginning from the defaults. `out` may be partly
// filled when this returns false, so it is to be used only after true.
bool transmit_settings_for(const StartupOptions& options, TransmitSettings& out, std::string& error) {
  out = TransmitSettings{};
  if (!options.transmit) {
    // Names the first of these options that was given, in this order: with both --pass-end and
    // --tx-log the message names --tx-log. --callsign is not among them, as --sids uses it too.
    const char* alone = options.auto_fill                   ? "--auto-fill"
                        : !options.tx_log.empty()           ? "--tx-log"
                        : !options.request_interval.empty() ? "--request-interval"
                        : !options.pass_end.empty()         ? "--pass-end"
                                                            : nullptr;
    if (alone == nullptr) return true;
    error = std::string("satcon: ") + alone + " is only used with --transmit";
    return false;
  }
  if (!options.callsign) {
    error = "satcon: --transmit needs --callsign CALL, the station's AX.25 callsign (e.g. PE1ABC-7)";
    return false;
  }
  const char* why = nullptr;
  // On failure `why` is put into the message, so parse_station_address has to set it whenever it
  // returns false.
  if (!parse_station_address(options.callsign->c_str(), out.own, &why)) {
    error = "satcon: --callsign \"" + *options.callsign + "\" cannot be sent as an AX.25 callsign: " + why +
            " (1-6 letters and digits with at least one digit, SSID 0-15, e.g. PE1ABC-7)";
    return false;
  }
  if (!seconds_option(options.request_interval, "--request-interval", out.interval_ms, error) ||
      !seconds_option(options.pass_end, "--pass-end", out.pass_end_ms, error))
    return false;
  // Set last, once the callsign and both times have passed.
  out.transmit = true;
  return true;
}

// Chooses the port in a fixed order: the TCP endpoint, then the named device, then the COM number
// of the settings string. The line settings are copied in whichever is chosen, so those of the
// settings string go with a --device as well.
bool port_spec_for(const ComSettings& settings, const StartupOptions& options, PortSpec& spec,
                   std::string& error) {
  spec = PortSpec{};
  spec.line = settings;
  if (!options.kiss_tcp.empty()) {
    spec.kind = PortSpec::Kind::tcp;
    return parse_kiss_tcp_endpoint(options.kiss_tcp, spec.host, spec.service, error);
  }
  if (!options.device.empty()) {
    spec.kind = PortSpec::Kind::serial;
    spec.device = options.device;
  } else if (settings.port_index == 0 || settings.port_index == 1) {
    // port_index counts from 0, so COM1 is 0 and opens /dev/ttyS0.
    spec.kind = PortSpec::Kind::serial;
    spec.device = settings.port_index == 0 ? "/dev/ttyS0" : "/dev/ttyS1";
  }
  // COM3-COM8 pass the checks but have no receive path.
  return true;
}

}  // namespace satcon
