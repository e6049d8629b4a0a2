// satcon-decode's command line.
#include "decode/decode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "files/regular_file.h"
#include "tnc/port.h"
#include "web/web.h"

namespace satcon {

namespace {

// A whole number from 1 to `max`, digits only.
bool parse_count(const std::string& value, uint64_t max, uint64_t& out) {
  if (value.empty() || value[0] < '0' || value[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n == 0 || n > max) return false;
  out = n;
  return true;
}

constexpr const char kUsage[] =
    "Usage: satcon-decode [--format text|json|csv|hex|none] [--cal-dir DIR] [--quiet]\n"
    "                     [--archive FILE [--archive-queue N]]\n"
    "                     [--sids URL... --callsign CALL --lat DEGREES --lon DEGREES] [FILE...]\n"
    "       satcon-decode [OPTIONS] --device PATH [--settings COMn:baud,parity,bits,stop]\n"
    "       satcon-decode [OPTIONS] --kiss-tcp HOST[:PORT]\n"
    "       (with a live line: [--http ADDR:PORT])\n"
    "       satcon-decode --archive FILE --chart CHANNEL --satellite NAME\n"
    "                     [--window last-pass|6h|day|week|all]\n"
    "       satcon-decode --passes --tle FILE --lat DEGREES --lon DEGREES [--alt METRES]\n"
    "                     [--from 2026-12-21T00:00:00Z] [--hours H] [--min-elevation DEGREES]\n"
    "                     [--downlink SAT=MHZ] [--format text|json|csv] [--archive FILE]\n"
    "       satcon-decode --archive FILE --pacsat-list [--format text|json]\n";

constexpr const char kHelp[] =
    "Decodes the frames of raw KISS captures (FILE, or - for standard input, the default) or of a\n"
    "live line, and writes them to standard output.\n"
    "  --format F      text (as the console shows frames), json (JSON Lines), csv (telemetry and\n"
    "                  status values, one a row), hex (header line and a dump of the bytes) or\n"
    "                  none (nothing on standard output: an import into the archive)\n"
    "  --cal-dir DIR   where the calibration files PACSAT, DOVE, WEBER, LUSAT are (default .)\n"
    "  --quiet         no progress line on standard error\n"
    "  --device PATH   a TNC's serial line or pseudo-terminal, until SIGINT or SIGTERM\n"
    "  --settings S    its line settings (default COM1:4800,N,8,1)\n"
    "  --kiss-tcp H:P  a software TNC's KISS TCP port (default port 8001), until SIGINT or SIGTERM\n"
    "  --archive FILE  keep every telemetry and status value in this SQLite archive\n"
    "  --archive-queue N  values waiting to be written at most (default 250000)\n"
    "  --sids URL      forward the satellites' frames to this telemetry server (repeatable),\n"
    "                  with --callsign CALL --lat DEGREES --lon DEGREES of this station\n"
    "  --pacsat-dir D  collect the PACSAT broadcasts into download folder D (complete files as\n"
    "                  D/SATELLITE/<number in hex>.dl), the directory also into --archive FILE\n"
    "  --pacsat-max-files N, --pacsat-max-mib M\n"
    "                  partial files kept per satellite (default 1000) and their bytes (default\n"
    "                  64 MiB); past either the file heard longest ago is evicted\n"
    "  --pacsat-list   print the PACSAT directory of --archive FILE and read no input\n"
    "  --http A:P      serve the read-only web view of a live line on ADDR:PORT (:PORT is\n"
    "                  127.0.0.1 only; port 0 picks a free one; the address goes to standard error);\n"
    "                  with --tle FILE --lat --lon it shows the coming passes too\n"
    "  --chart CH      print the chart of channel CH (35, 23h, 0x23 or the start of its name) of\n"
    "                  --satellite NAME from --archive FILE, over --window W (default last-pass),\n"
    "                  and read no input\n"
    "  --passes        print the passes of the four satellites over the station from the element\n"
    "                  sets of --tle FILE (the newest of each), from --from (ISO 8601 UTC, default\n"
    "                  now) for --hours (default 24) above --min-elevation (default 0), with the\n"
    "                  Doppler shift of each downlink (--downlink DOVE=145.825 changes one), and\n"
    "                  read no input; with --archive the archive keeps them for the charts\n"
    "  --lat, --lon    the station's latitude and longitude in degrees (north, east positive),\n"
    "  --alt METRES    and its height (default 0), for --passes and --sids\n"
    "  -h, --help      show this help\n"
    "  --version       show the version\n";

}  // namespace

bool parse_output_format(std::string_view name, OutputFormat& out) {
  static constexpr std::pair<std::string_view, OutputFormat> kFormats[] = {
      {"text", OutputFormat::text}, {"json", OutputFormat::json}, {"csv", OutputFormat::csv},
      {"hex", OutputFormat::hex},   {"none", OutputFormat::none}};
  for (const auto& [n, f] : kFormats) {
    if (n == name) {
      out = f;
      return true;
    }
  }
  return false;
}

const char* decode_usage_text() { return kUsage; }
const char* decode_help_text() { return kHelp; }

DecodeOptions parse_decode_arguments(int argc, const char* const* argv) {
  DecodeOptions o;
  auto fail = [&o](std::string why) {
    o.action = DecodeOptions::Action::usage_error;
    o.error = std::move(why);
    return o;
  };
  bool settings_given = false;
  bool only_files = false;
  bool window_given = false;
  std::vector<std::string> sids_urls;
  std::optional<std::string> callsign, lat, lon, tle, alt, min_elevation, from, hours;
  std::vector<std::string> downlinks;
  bool passes = false;
  bool format_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (only_files || arg == "-" || arg.empty() || arg[0] != '-') {
      o.inputs.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      o.action = DecodeOptions::Action::help;
      return o;
    }
    if (arg == "--version") {
      o.action = DecodeOptions::Action::version;
      return o;
    }
    if (arg == "--quiet" || arg == "-q") {
      o.quiet = true;
      continue;
    }
    if (arg == "--pacsat-list") {
      o.pacsat_list = true;
      continue;
    }
    if (arg == "--passes") {
      passes = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool has_value = false;
    if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    static constexpr std::string_view kValueOptions[] = {
        "--format",  "--cal-dir", "--device", "--settings", "--kiss-tcp", "--archive", "--chart",
        "--satellite", "--window", "--sids",  "--callsign", "--lat",      "--lon",      "--http",
        "--tle",     "--alt",     "--from",   "--hours",    "--min-elevation", "--downlink",
        "--pacsat-dir", "--pacsat-max-files", "--pacsat-max-mib", "--archive-queue"};
    bool known = false;
    for (std::string_view v : kValueOptions) known = known || name == v;
    if (!known) return fail("unknown option " + escape_controls(name));
    if (!has_value) {
      if (i + 1 >= argc) return fail(name + " needs a value");
      value = argv[++i];
    }
    if (value.empty()) return fail(name + " needs a value that is not empty");
    if (name == "--format") {
      if (!parse_output_format(value, o.format))
        return fail("--format must be text, json, csv, hex or none, not " + escape_controls(value));
      format_given = true;
    } else if (name == "--archive") {
      o.archive = value;
    } else if (name == "--chart") {
      o.chart = value;
    } else if (name == "--satellite") {
      for (char& c : value) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      o.satellite = value;
    } else if (name == "--window") {
      if (!parse_chart_window(value, o.window))
        return fail("--window must be last-pass, 6h, day, week or all, not " + escape_controls(value));
      window_given = true;
    } else if (name == "--sids") {
      sids_urls.push_back(value);
    } else if (name == "--callsign") {
      callsign = value;
    } else if (name == "--lat") {
      lat = value;
    } else if (name == "--lon") {
      lon = value;
    } else if (name == "--tle") {
      tle = value;
    } else if (name == "--alt") {
      alt = value;
    } else if (name == "--min-elevation") {
      min_elevation = value;
    } else if (name == "--downlink") {
      downlinks.push_back(value);
    } else if (name == "--from") {
      from = value;
    } else if (name == "--hours") {
      hours = value;
    } else if (name == "--cal-dir") {
      o.cal_dir = value;
    } else if (name == "--pacsat-dir") {
      o.pacsat_dir = value;
    } else if (name == "--pacsat-max-files" || name == "--pacsat-max-mib") {
      uint64_t n = 0;
      if (!parse_count(value, 1ull << 20, n))
        return fail(name + " must be a whole number from 1 to 1048576, not " + escape_controls(value));
      if (name == "--pacsat-max-files") o.pacsat_limits.max_files = static_cast<std::size_t>(n);
      else o.pacsat_limits.max_piece_bytes = n << 20;
    } else if (name == "--archive-queue") {
      uint64_t n = 0;
      if (!parse_count(value, 100'000'000, n))
        return fail("--archive-queue must be a whole number from 1 to 100000000, not " + escape_controls(value));
      o.archive_queue = static_cast<std::size_t>(n);
    } else if (name == "--http") {
      o.http = value;
    } else if (name == "--device") {
      o.device = value;
    } else if (name == "--settings") {
      o.settings = value;
      settings_given = true;
    } else {
      o.kiss_tcp = value;
    }
  }
  if (!o.device.empty() && !o.kiss_tcp.empty()) return fail("--device and --kiss-tcp exclude each other");
  if ((!o.device.empty() || !o.kiss_tcp.empty()) && !o.inputs.empty())
    return fail("files cannot be decoded together with a live line");
  if (settings_given && o.device.empty()) return fail("--settings belongs to --device");
  if (!o.http.empty()) {
    std::string host, why;
    int port = 0;
    if (!web::parse_http_endpoint(o.http, host, port, why)) return fail(why);
    if (o.device.empty() && o.kiss_tcp.empty()) return fail("--http serves a live line: give --device or --kiss-tcp");
  }
  if (!o.kiss_tcp.empty()) {
    std::string host, service, why;
    if (!parse_kiss_tcp_endpoint(o.kiss_tcp, host, service, why)) return fail(why);
  }
  if (!o.device.empty()) {
    char buf[kComSettingsSize];
    if (o.settings.size() >= sizeof buf) return fail("--settings is too long: " + escape_controls(o.settings));
    std::memcpy(buf, o.settings.c_str(), o.settings.size() + 1);
    ComSettings s;
    if (const char* why = check_com_settings(buf, s)) return fail(std::string("--settings: ") + why);
  }
  {
    auto opt = [](const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; };
    std::string why;
    constexpr std::string_view kProgram = "satcon-decode: ";
    // Without --sids the position is --tle's alone.
    const bool sids = !sids_urls.empty();
    if (!sids::check_options("satcon-decode", sids_urls, opt(callsign), sids ? opt(lat) : nullptr,
                             sids ? opt(lon) : nullptr, o.forwarding, why) ||
        !orbit::check_prediction_options("satcon-decode", opt(tle), opt(lat), opt(lon), opt(alt),
                                         opt(min_elevation), downlinks, sids, o.prediction, why)) {
      if (why.rfind(kProgram, 0) == 0) why.erase(0, kProgram.size());
      return fail(why);
    }
  }
  if (passes) {
    if (!tle) return fail("--passes needs --tle FILE, the element sets to predict from");
    if (format_given && o.format != OutputFormat::text && o.format != OutputFormat::json &&
        o.format != OutputFormat::csv)
      return fail("--passes prints text, json or csv");
    if (!o.inputs.empty() || !o.device.empty() || !o.kiss_tcp.empty())
      return fail("--passes reads the element sets only, no capture or live line");
    if (!o.forwarding.urls.empty()) return fail("--passes forwards nothing: --sids does not go with it");
    if (!o.chart.empty()) return fail("--passes and --chart exclude each other");
    if (from) {
      double t = 0;
      if (!orbit::parse_utc_time(*from, t))
        return fail("--from \"" + escape_controls(*from) + "\" is not a UTC time such as 2026-12-21T00:00:00Z");
      o.from = t;
    }
    if (hours) {
      char* end = nullptr;
      const double h = std::strtod(hours->c_str(), &end);
      if (*end != '\0' || !(h > 0) || h > 24 * 366)
        return fail("--hours \"" + escape_controls(*hours) + "\" is not a number of hours above 0 (at most a year)");
      o.hours = h;
    }
    o.action = DecodeOptions::Action::passes;
    return o;
  }
  if (tle && o.http.empty()) return fail("--tle belongs to --passes, or to --http for the web view's passes page");
  if (from) return fail("--from belongs to --passes");
  if (hours) return fail("--hours belongs to --passes");
  if (!o.chart.empty()) {
    if (o.archive.empty()) return fail("--chart needs --archive FILE, the archive it draws from");
    if (o.satellite.empty()) return fail("--chart needs --satellite NAME (PACSAT, DOVE, WEBER or LUSAT)");
    if (!o.inputs.empty() || !o.device.empty() || !o.kiss_tcp.empty())
      return fail("--chart reads the archive only, no capture or live line");
    if (!o.forwarding.urls.empty()) return fail("--chart forwards nothing: --sids does not go with it");
    o.action = DecodeOptions::Action::chart;
    return o;
  }
  if (o.pacsat_list) {
    if (o.archive.empty()) return fail("--pacsat-list needs --archive FILE, the archive it reads");
    if (!o.inputs.empty() || !o.device.empty() || !o.kiss_tcp.empty() || !o.pacsat_dir.empty())
      return fail("--pacsat-list reads the archive only, no capture or live line");
    if (o.format != OutputFormat::text && o.format != OutputFormat::json)
      return fail("--pacsat-list prints text or json");
    o.action = DecodeOptions::Action::pacsat_list;
    return o;
  }
  if (!o.satellite.empty()) return fail("--satellite belongs to --chart");
  if (window_given) return fail("--window belongs to --chart");
  if (o.inputs.empty() && o.device.empty() && o.kiss_tcp.empty()) o.inputs.emplace_back("-");
  return o;
}

}  // namespace satcon
