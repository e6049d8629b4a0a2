// satcon-decode's command line, its inputs (capture files, standard input, a live line), the
// progress line, and the archive and forwarding beside the output.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "decode/decode.h"
#include "decode/internal.h"
#include "event/event_loop.h"
#include "files/regular_file.h"
#include "tnc/kiss.h"
#include "tnc/line_frames.h"
#include "tnc/port.h"
#include "tnc/settings.h"
#include "tnc/tcp_line.h"
#include "web/web.h"

namespace satcon {

namespace {

// A whole number from 1 to `max`, digits only.
bool parse_count(const std::string& value, uint64_t max, uint64_t& out) {
  // strtoull would itself accept leading blanks and a sign, and would turn "-1" into a huge
  // number; asking for a digit first refuses " 5", "+5" and "-1" alike.
  if (value.empty() || value[0] < '0' || value[0] > '9') return false;
  char* end = nullptr;
  // Overflow shows through errno alone, which strtoull leaves untouched when it succeeds, so an
  // old value has to be cleared first.
  errno = 0;
  const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  // The test of *end refuses trailing text such as "10k". `out` is written only after all checks,
  // so the caller's value survives a refusal.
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

// Progress is redrawn at most this often.
constexpr int64_t kProgressIntervalMs = 100;
// The progress line is looked at once per this many frames.
constexpr uint64_t kProgressFrameStride = 1024;
// A regular file is read as fast as it decodes, so the time of its frames that carry none is
// read from the clock once per this many frames; a pipe's frames may come at any pace, and
// each gets its own reading.
constexpr uint64_t kFileClockStride = 256;
// How often a live run whose archive fails looks at it while the line is quiet.
constexpr int64_t kArchiveLookMs = 1000;

// One line on a terminal, drawn over itself and taken away before other text. shown_ tells whether
// it is on the screen now: erase() does nothing when it is not, and the next update() after an
// erase draws at once without waiting for the interval. When it is off, update() returns before it
// reads the clock.
class Progress {
 public:
  Progress(std::FILE* err, Clock& clock, bool on, uint64_t total)
      : err_(err), clock_(clock), on_(on), total_(total), start_(on ? clock.steady_ms() : 0) {}

  bool on() const { return on_; }

  // Redraws the line when due; `done` is bytes read of all inputs so far.
  void update(uint64_t done, const DecodeStats& stats, bool force = false) {
    if (!on_) return;
    const int64_t now = clock_.steady_ms();
    // The interval counts only while the line is on the screen, so the first drawing, and the
    // first after a message erased the line, are not held back.
    if (!force && shown_ && now - last_ < kProgressIntervalMs) return;
    last_ = now;
    // Megabytes here are 10^6 bytes: 3,000,000 bytes after 1500 ms show as 3.0 MB at 3.0 / 1.5 =
    // 2.0 MB/s.
    const double secs = static_cast<double>(now - start_) / 1000.0;
    const double mb = static_cast<double>(done) / 1e6;
    char sats[40] = "";
    std::size_t n = 0;
    for (int i = 0; i < kNoSatellite; ++i) {
      if ((stats.satellites_heard & (1u << i)) == 0) continue;
      const int w = std::snprintf(sats + n, sizeof sats - n, " %s", satellite_name(i));
      // snprintf returns the length it wanted to write, which can exceed the room left. With n at
      // 36 and a 6-character name, 42 is cut to 39, so `sizeof sats - n` stays at least 1 and
      // cannot wrap around in the next turn.
      if (w > 0) n = std::min(sizeof sats - 1, n + static_cast<std::size_t>(w));
    }
    // The carriage return goes back to the start of the line, and the escape sequence at the end
    // clears what a longer line before it left behind. Names in `sats` bring their own leading
    // space, hence none after "heard:".
    std::fprintf(err_, "\r%.1f of %.1f MB, %.1f MB/s, %llu frames, heard:%s\033[K", mb,
                 static_cast<double>(total_) / 1e6, secs > 0 ? mb / secs : 0.0,
                 static_cast<unsigned long long>(stats.frames), n > 0 ? sats : " none");
    std::fflush(err_);
    shown_ = true;
  }

  // Takes the line away, before any other message and at the end.
  void erase() {
    if (!shown_) return;
    std::fputs("\r\033[K", err_);
    std::fflush(err_);
    shown_ = false;
  }

 private:
  std::FILE* err_;
  Clock& clock_;
  bool on_;
  uint64_t total_;
  int64_t start_;
  int64_t last_ = 0;
  bool shown_ = false;
};

// The end of a run with the output's state: a closed pipe ends quietly and successfully.
int finish_output(OutputBuffer& out, std::FILE* err, int status) {
  // Flushed before failed() is asked, because a write error may first show when the last buffered
  // bytes go out.
  out.flush();
  if (out.failed() && out.error() != EPIPE) {
    std::fprintf(err, "satcon-decode: cannot write the output: %s\n", std::strerror(out.error()));
    return 1;
  }
  // A failed output that gets here met EPIPE: its reader went away. That counts as success and
  // replaces the status passed in, even a 1 from an input that could not be read.
  return out.failed() ? 0 : status;
}

}  // namespace

const char* decode_usage_text() { return kUsage; }
const char* decode_help_text() { return kHelp; }

// Works in two steps: the loop takes the arguments one by one and checks each value by itself,
// then the combinations are checked once all are known, so the order of options does not matter.
// The first problem found is the one returned. Help and version return from inside the loop, so
// arguments after them are not looked at.
DecodeOptions parse_decode_arguments(int argc, const char* const* argv) {
  DecodeOptions o;
  // Returns a copy of `o` with the action and the reason set, so a check can refuse and leave in
  // one statement. The options parsed up to then stay in the copy.
  auto fail = [&o](std::string why) {
    o.action = DecodeOptions::Action::usage_error;
    o.error = std::move(why);
    return o;
  };
  // o.settings has a value even when the option is absent, so this flag is what tells whether the
  // user gave it; window_given and format_given serve the same end.
  bool settings_given = false;
  bool only_files = false;
  bool window_given = false;
  std::vector<std::string> sids_urls;
  // Kept as optional text until the whole command line is read: "not given" must stay apart from
  // any value, both for the checks that tie an option to a mode and for the null pointers handed
  // to the option checkers.
  std::optional<std::string> callsign, lat, lon, tle, alt, min_elevation, from, hours;
  std::vector<std::string> downlinks;
  bool passes = false;
  bool format_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is standard input and an empty argument counts as a file name; after "--" even
    // "-x" or "--quiet" is one.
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
    // Split at the first '=' so that the value may hold another: "--downlink=DOVE=145.825" gives
    // the name "--downlink" and the value "DOVE=145.825".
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
    // Asked before a value is looked for, so a misspelt last option is reported as unknown and not
    // as lacking a value. A flag written with a value, such as "--quiet=1", also ends here, since
    // the flags were compared as whole arguments above.
    if (!known) return fail("unknown option " + escape_controls(name));
    if (!has_value) {
      if (i + 1 >= argc) return fail(name + " needs a value");
      // The next argument is taken whatever it looks like, which lets "--lat -33.9" work; `++i`
      // keeps the loop from reading it again as an option.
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
      // Only the ASCII letters are raised, independent of the locale: "dove" becomes "DOVE".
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
      // The upper bound also keeps the shift from MiB to bytes below within 64 bits: 64 becomes
      // 67,108,864, and the largest, 2^20 MiB, becomes 2^40 bytes.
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
      // Reached by --kiss-tcp, the one name in kValueOptions without a branch above. A name added
      // to that table needs its own branch, or its value would be stored here.
      o.kiss_tcp = value;
    }
  }
  // From here on the checks look at options together. Those of the live line come first and hold
  // for the special modes further down as well.
  if (!o.device.empty() && !o.kiss_tcp.empty()) return fail("--device and --kiss-tcp exclude each other");
  // An explicit "-" counts as an input here too; the default "-" is added at the very end, when no
  // live line was given.
  if ((!o.device.empty() || !o.kiss_tcp.empty()) && !o.inputs.empty())
    return fail("files cannot be decoded together with a live line");
  if (settings_given && o.device.empty()) return fail("--settings belongs to --device");
  if (!o.http.empty()) {
    std::string host, why;
    int port = 0;
    // Parsed here so that a bad address is a usage error before anything starts. The host and port
    // are dropped, and decode_live parses the same text again; --kiss-tcp below is treated the
    // same way.
    if (!web::parse_http_endpoint(o.http, host, port, why)) return fail(why);
    if (o.device.empty() && o.kiss_tcp.empty()) return fail("--http serves a live line: give --device or --kiss-tcp");
  }
  if (!o.kiss_tcp.empty()) {
    std::string host, service, why;
    if (!parse_kiss_tcp_endpoint(o.kiss_tcp, host, service, why)) return fail(why);
  }
  if (!o.device.empty()) {
    char buf[kComSettingsSize];
    // With `>=` the longest text accepted leaves one byte for the terminating NUL, which the copy
    // of size() + 1 bytes brings along.
    if (o.settings.size() >= sizeof buf) return fail("--settings is too long: " + escape_controls(o.settings));
    std::memcpy(buf, o.settings.c_str(), o.settings.size() + 1);
    ComSettings s;
    if (const char* why = check_com_settings(buf, s)) return fail(std::string("--settings: ") + why);
  }
  {
    // A null pointer stands for an option that was not given. The pointers lead into the optionals
    // above, which must not change while the checkers use them.
    auto opt = [](const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; };
    std::string why;
    constexpr std::string_view kProgram = "satcon-decode: ";
    // Without --sids the position is --tle's alone.
    const bool sids = !sids_urls.empty();
    // The local `sids` does not hide the namespace: a name before `::` is looked up among
    // namespaces and types only. The second check runs only when the first one passes, so `why`
    // holds the first reason found.
    if (!sids::check_options("satcon-decode", sids_urls, opt(callsign), sids ? opt(lat) : nullptr,
                             sids ? opt(lon) : nullptr, o.forwarding, why) ||
        !orbit::check_prediction_options("satcon-decode", opt(tle), opt(lat), opt(lon), opt(alt),
                                         opt(min_elevation), downlinks, sids, o.prediction, why)) {
      // A reason may begin with the program's name; it is cut off so that o.error has the same
      // form whichever check filled it.
      if (why.rfind(kProgram, 0) == 0) why.erase(0, kProgram.size());
      return fail(why);
    }
  }
  // This mode returns before the checks below that refuse --tle, --from and --hours outside it, so
  // their order matters.
  if (passes) {
    if (!tle) return fail("--passes needs --tle FILE, the element sets to predict from");
    // Only a format the user asked for is refused; an absent --format is not checked.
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
      // `!(h > 0)` is also true for NaN, which strtod reads from "nan", where `h <= 0` would let
      // it through. "inf" fails the upper limit of 24 * 366 = 8784 hours. An empty value was
      // refused in the loop, so the test of *end is enough to catch text that is no number.
      if (*end != '\0' || !(h > 0) || h > 24 * 366)
        return fail("--hours \"" + escape_controls(*hours) + "\" is not a number of hours above 0 (at most a year)");
      o.hours = h;
    }
    o.action = DecodeOptions::Action::passes;
    return o;
  }
  // Passing this leaves --tle with --http, which the check above has already tied to a live line.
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
    // Unlike --passes, this looks at the format whether or not it was given, so the default format
    // has to be one of these two for a plain --pacsat-list to work.
    if (o.format != OutputFormat::text && o.format != OutputFormat::json)
      return fail("--pacsat-list prints text or json");
    o.action = DecodeOptions::Action::pacsat_list;
    return o;
  }
  // The chart mode has returned by now, so a satellite or window still set has nothing to apply
  // to.
  if (!o.satellite.empty()) return fail("--satellite belongs to --chart");
  if (window_given) return fail("--window belongs to --chart");
  // Filled in last, after the checks that take any input as a conflict; earlier, it would make a
  // live line or a special mode look like a mix with files.
  if (o.inputs.empty() && o.device.empty() && o.kiss_tcp.empty()) o.inputs.emplace_back("-");
  return o;
}

// Decodes the inputs one after another on this thread. Each frame goes from the reader through the
// decoder to `out` and to the sinks the stores attached. `out`, `calibration` and `stores` are
// declared before the decoder, which refers to them, so they are destroyed after it. An input that
// fails sets the status to 1 but does not stop the others.
int decode_inputs(const DecodeOptions& options, DecodeEnv& env) {
  FdSink sink(env.out_fd);
  OutputBuffer out(sink);
  CalibrationDir calibration(options.cal_dir);

  // Progress needs the sizes up front: only for regular files, and only on a terminal.
  bool files_only = !options.quiet && env.err_is_terminal;
  uint64_t total = 0;
  for (const std::string& in : options.inputs) {
    struct stat st;
    // One input without a known size turns the progress line off for the whole run, as the total
    // would be wrong. Standard input counts as such even when it is redirected from a file.
    if (in == "-" || ::stat(in.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      files_only = false;
      break;
    }
    total += static_cast<uint64_t>(st.st_size);
  }
  Progress progress(env.err, env.clock, files_only, total);

  auto say = [&](const std::string& line) {
    progress.erase();
    std::fprintf(env.err, "satcon-decode: %s\n", line.c_str());
  };
  // SIGINT and SIGTERM stop the reading; what was decoded is still committed and queued.
  EventLoop loop(env.clock, {SIGINT, SIGTERM});
  // This function does not wait in the loop; it uses it for the signal alone. stopping() is asked
  // between frames, from the reader's callback, and while a full archive queue makes the decoder
  // wait.
  auto stopping = [&loop] { return loop.exit_signal() != 0; };
  decode_internal::Stores stores(options, env.clock, say, false);
  // Started before decoder.begin(), so a run whose archive or collector cannot open ends without a
  // CSV header on the output.
  if (std::string why; !stores.start(why)) {
    say(why);
    return 1;
  }
  Decoder decoder(options.format, calibration, env.clock, out, [&](const std::string& line) { say("warning: " + line); });
  stores.attach(decoder, stopping);
  decoder.track_satellites(progress.on());
  decoder.begin();

  int status = 0;
  // Bytes of the inputs already finished; reader.position() adds those of the current one. With
  // files of 3 MB and 2 MB, 1 MB into the second, the line shows 4 of 5 MB.
  uint64_t done_before = 0;
  uint64_t unreal_times = 0;
  CaptureReader reader;
  FrameBuffer buffer;
  // Asked before each block: a calibration file edited while a capture is read counts from the
  // next block on.
  // The input being read, and whether it is a pipe or terminal that may pause.
  int reading_fd = -1;
  bool reading_regular = true;
  reader.set_stop([&] {
    calibration.take_changes();
    // A pipe with nothing more to read now: the PACSAT hole lists are written before the read
    // waits, so a kill while the input pauses loses none of what was placed.
    if (!reading_regular && reading_fd >= 0) {
      // With a timeout of 0 this asks without waiting. Only a result of 0 means a pause: waiting
      // data or a closed writer gives 1, an error gives -1, and in those cases the read goes
      // straight on.
      pollfd p{reading_fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) stores.quiet();
    }
    return stopping();
  });
  for (const std::string& in : options.inputs) {
    if (stopping()) break;
    const bool stdin_input = in == "-";
    std::string why;
    // Standard input is read through a duplicate, so closing that leaves the caller's env.in_fd
    // open.
    const int fd = stdin_input ? ::dup(env.in_fd) : open_regular_file(in.c_str(), why);
    if (fd < 0) {
      // dup reports through errno, while open_regular_file has put its own reason into `why`.
      if (stdin_input) why = std::strerror(errno);
      progress.erase();
      std::fprintf(env.err, "satcon-decode: cannot open %s: %s\n",
                   stdin_input ? "standard input" : escape_controls(in).c_str(), why.c_str());
      status = 1;
      continue;
    }
    struct stat st;
    // Asked of the open descriptor, so standard input redirected from a file is treated as a file
    // here. If fstat fails, the input is treated like a pipe, which costs more clock readings but
    // does not share one among frames far apart.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    reader.open_fd(fd);
    reading_fd = fd;
    reading_regular = regular;
    int64_t now = env.clock.now_ms();
    for (uint64_t n = 1; !stopping(); ++n) {
      const int len = reader.next_frame(buffer);
      // A negative length ends this input, be it at its end, on a read error or on a stop;
      // read_error() after the loop picks out the failure. The frames before it have already gone
      // to the output and the sinks.
      if (len < 0) break;
      int64_t t = reader.frame_time_ms();
      const bool recorded = t != kNoTime;
      if (!recorded) {
        // In a regular file frames 1 to 255 without a time share the reading taken at opening, and
        // frame 256 takes a new one if it has none itself. Frames with a recorded time do not use
        // `now`.
        if (!regular || n % kFileClockStride == 0) now = env.clock.now_ms();
        t = now;
      }
      decoder.frame(buffer, len, t, recorded);
      // A closed output (head) ends the output, not the archive's or the servers' import.
      if (out.failed() && !stores.active()) break;
      // A slow pipe may need hours for the 1024 frames of the stride below, so the stores are
      // looked at after each frame; poll() limits by its own intervals how often it really works.
      if (!regular) stores.poll();
      if (n % kProgressFrameStride == 0) {
        progress.update(done_before + reader.position(), decoder.stats());
        stores.poll();
      }
    }
    if (const int e = reader.read_error(); e != 0) {
      progress.erase();
      std::fprintf(env.err, "satcon-decode: cannot read %s: %s\n",
                   stdin_input ? "standard input" : escape_controls(in).c_str(), std::strerror(e));
      status = 1;
    }
    done_before += reader.position();
    unreal_times += reader.unreal_times();
    reader.close();
    // Cleared because the reader's callback refers to this variable and must not poll a descriptor
    // number that is closed.
    reading_fd = -1;
    if (out.failed() && !stores.active()) break;
  }
  progress.erase();
  decode_internal::warn_times(unreal_times, decoder.stats(), say);
  // The records are flushed before the stores are finished, which can take long: servers get time
  // for what waits, and an import sits out another program's lock on the archive.
  status = finish_output(out, env.err, status);
  // Read once, so the message, the haste of finish() and the exit code agree even if a signal
  // comes during the finish.
  const int sig = loop.exit_signal();
  if (sig != 0) say(std::string("stopped by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + "; the rest of the input is not read");
  // After a signal finish() neither drains the queue to the servers nor waits for a lock to pass.
  // It returns false when something was lost or could not be saved.
  if (!stores.finish(sig != 0)) status = 1;
  // The shell's convention for a run ended by a signal: SIGINT (2) gives 130 and SIGTERM (15)
  // gives 143, in place of any other status.
  return sig != 0 ? 128 + sig : status;
}

// Follows one line until a signal comes or the output fails. Each turn takes the frames that have
// arrived, flushes them, looks after the stores, works out the earliest moment something is due
// and waits until then or until a descriptor wakes it. Returns 2 for unusable line settings and 1
// when a part cannot start.
int decode_live(const DecodeOptions& options, DecodeEnv& env) {
  PortSpec spec;
  std::string error;
  if (!options.kiss_tcp.empty()) {
    spec.kind = PortSpec::Kind::tcp;
    if (!parse_kiss_tcp_endpoint(options.kiss_tcp, spec.host, spec.service, error)) {
      std::fprintf(env.err, "satcon-decode: %s\n", error.c_str());
      return 2;
    }
  } else {
    spec.kind = PortSpec::Kind::serial;
    spec.device = options.device;
    char buf[kComSettingsSize] = {};
    std::snprintf(buf, sizeof buf, "%s", options.settings.c_str());
    if (const char* why = check_com_settings(buf, spec.line)) {
      std::fprintf(env.err, "satcon-decode: --settings: %s\n", why);
      return 2;
    }
  }

  // The loop is set up before the line so that a signal during a slow open is not lost.
  EventLoop loop(env.clock, {SIGINT, SIGTERM});
  // Read on this thread: nothing else needs it while bytes come, so a batch costs one wake-up
  // and the reads it takes, with no ring between.
  std::unique_ptr<InlinePort> port = InlinePort::open(spec, env.clock, error);
  // A line that cannot be opened at the start ends the run; one lost later is tried again in the
  // loop.
  if (!port) {
    std::fprintf(env.err, "satcon-decode: %s\n", error.c_str());
    return 1;
  }

  auto say = [&](const std::string& line) { std::fprintf(env.err, "satcon-decode: %s\n", line.c_str()); };
  // The `true` marks a live run: the stores then give no warning about frames without a recorded
  // time, and finish() does not wait for a lock on the archive to pass.
  decode_internal::Stores stores(options, env.clock, say, true);
  if (std::string why; !stores.start(why)) {
    say(why);
    return 1;
  }
  // The passes page's orbits, read once for the run.
  orbit::SatelliteOrbits orbits;
  const bool predicting = !options.http.empty() && !options.prediction.tle.empty();
  if (predicting && !load_orbits(options.prediction, static_cast<double>(env.clock.now_ms()) / 1000.0, env, orbits)) {
    // The stores are running by now, so the failing starts from here on go through finish(), which
    // closes them and prints their counts.
    stores.finish();
    return 1;
  }
  std::unique_ptr<web::Server> web;
  if (!options.http.empty()) {
    web::Options wo;
    if (predicting) {
      // Handed over by pointer: `orbits` is declared before `web` so that it outlives the server.
      wo.orbits = &orbits;
      wo.station = options.prediction.station;
      wo.min_elevation = options.prediction.min_elevation;
    }
    std::string why;
    // The result is not looked at, since parse_decode_arguments has accepted the same text.
    web::parse_http_endpoint(options.http, wo.host, wo.port, why);
    wo.cal_dir = options.cal_dir;
    wo.archive = options.archive;
    wo.program = "satcon-decode";
    if (web = web::Server::start(wo, why); !web) {
      stores.finish();
      say(why);
      return 1;
    }
    // The address is asked of the server and not taken from the options, because port 0 lets it
    // pick a free port.
    say("web view on http://" + web->address() + "/");
    if (stores.pacsat() != nullptr) web->publish_directory(*stores.pacsat(), true);
  }
  FdSink sink(env.out_fd);
  OutputBuffer out(sink);
  CalibrationDir calibration(options.cal_dir);
  Decoder decoder(options.format, calibration, env.clock, out, [&](const std::string& line) { say("warning: " + line); });
  stores.attach(decoder);
  std::unique_ptr<WebSink> web_sink;
  if (web) {
    web_sink = std::make_unique<WebSink>(*web);
    decoder.add(Stage::web, *web_sink);
  }
  decoder.begin();

  LineFrames frames(*port, env.clock);
  // Taken inside the wait, before the bytes that woke it.
  if (calibration.watch_fd() >= 0) loop.add_fd(calibration.watch_fd(), [&calibration] { calibration.take_changes(); });
  // A watch of 0 means none is registered, and -1 means no descriptor. Starting from these, the
  // first turn of the loop registers the line if it has a descriptor.
  int line_watch = 0, watched = -1;
  // A failed output ends a live run even when an archive or servers are in use, unlike
  // decode_inputs, which goes on for them.
  while (loop.exit_signal() == 0 && !out.failed()) {
    // The line's descriptor changes when it comes back.
    if (port->wakeup_fd() != watched) {
      if (line_watch != 0) loop.remove(line_watch);
      watched = port->wakeup_fd();
      // The callback just lets the port take in its bytes during the wait; the frames are cut out
      // of them by frames.next() in the following turn.
      line_watch = watched >= 0 ? loop.add_fd(watched, [&port] { port->readable(); }) : 0;
    }
    // The bytes of one wakeup came in together: one clock reading times the frames among them
    // that carry no time of their own.
    const int64_t now = env.clock.now_ms();
    // Runs until no complete frame is left. Waiting earlier could leave a frame that has already
    // been read lying until more bytes arrive.
    for (int len; (len = frames.next()) >= 0;) {
      KissDeframer& d = frames.deframer();
      const int64_t t = d.frame_time_ms();
      const bool recorded = t != kNoTime;
      decoder.frame(d.frame(), len, recorded ? t : now, recorded);
    }
    // The line has nothing more for now: the directory page gets the collector's changes.
    if (web && stores.pacsat() != nullptr) web->publish_directory(*stores.pacsat(), true);
    // A live line is followed as it goes: what came in is written before the next wait.
    out.flush();
    if (out.failed()) break;
    stores.poll();
    // Back (or gone) meanwhile: its descriptor is watched before any wait.
    if (port->wakeup_fd() != watched) continue;
    // A frame cut short on the line is given up at its deadline, so the next one is read.
    int64_t deadline = frames.deadline();
    // Read again after expire(), which may have removed the deadline or left another; the old one
    // has passed and would end the wait at once.
    if (deadline >= 0 && env.clock.steady_ms() >= deadline) frames.expire();
    deadline = frames.deadline();
    // A failing archive is looked at again while the line is quiet.
    if (stores.archive_failing()) {
      const int64_t look = env.clock.steady_ms() + kArchiveLookMs;
      // Here and below, a negative deadline means there is none, so it has to be replaced and not
      // compared as the smaller number. At steady time 5000 with no deadline, the archive's look
      // gives 6000, a retry due at 5500 brings it down to 5500, and a hole list due at 5800 leaves
      // it there.
      if (deadline < 0 || look < deadline) deadline = look;
    }
    // A line that is gone is tried again when due; a signal ends a connect that waits.
    if (const int64_t retry = port->retry_at(); retry >= 0) {
      if (env.clock.steady_ms() >= retry) {
        port->retry(loop.signal_fd());
        // Starts the turn again without waiting, so that a signal which cut the connect short is
        // seen and a new descriptor gets its watch.
        continue;
      }
      if (deadline < 0 || retry < deadline) deadline = retry;
    }
    // The collector's last hole lists are written while the line is quiet too.
    if (const int64_t due = stores.pacsat_due(); due >= 0 && (deadline < 0 || due < deadline)) deadline = due;
    loop.wait(deadline);
  }
  // The web view is closed while the collector it was fed from still exists; finish() below
  // destroys the collector.
  if (web) web->close(std::chrono::seconds(2));
  decode_internal::warn_times(frames.deframer().unreal_times(), decoder.stats(), say);
  // A signal is the normal end of a live run, so it does not change the exit code as it does in
  // decode_inputs: the result is 0 unless the output failed or the stores lost something.
  int status = finish_output(out, env.err, 0);
  if (!stores.finish()) status = 1;
  return status;
}

}  // namespace satcon
