// satcon-decode on a live line: a TNC's serial line or KISS TCP port, read on this thread until
// SIGINT or SIGTERM, through one pipeline, with the web view beside it.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "decode/decode.h"
#include "decode/records.h"
#include "decode/stores.h"
#include "event/event_loop.h"
#include "kiss/kiss.h"
#include "tnc/port.h"
#include "web/web.h"

namespace satcon {

namespace {

// How often a live run whose archive fails looks at it while the line is quiet.
constexpr int64_t kArchiveLookMs = 1000;

}  // namespace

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
  if (!port) {
    std::fprintf(env.err, "satcon-decode: %s\n", error.c_str());
    return 1;
  }

  auto say = [&](const std::string& line) { std::fprintf(env.err, "satcon-decode: %s\n", line.c_str()); };
  Stores stores(options, env.clock, say, true);
  if (std::string why; !stores.start(why)) {
    say(why);
    return 1;
  }
  // The passes page's orbits, read once for the run.
  orbit::SatelliteOrbits orbits;
  const bool predicting = !options.http.empty() && !options.prediction.tle.empty();
  if (predicting && !load_orbits(options.prediction, static_cast<double>(env.clock.now_ms()) / 1000.0, env, orbits)) {
    stores.finish();
    return 1;
  }
  std::unique_ptr<web::Server> web;
  if (!options.http.empty()) {
    web::Options wo;
    if (predicting) {
      wo.orbits = &orbits;
      wo.station = options.prediction.station;
      wo.min_elevation = options.prediction.min_elevation;
    }
    std::string why;
    web::parse_http_endpoint(options.http, wo.host, wo.port, why);
    wo.cal_dir = options.cal_dir;
    wo.archive = options.archive;
    wo.program = "satcon-decode";
    if (web = web::Server::start(wo, why); !web) {
      stores.finish();
      say(why);
      return 1;
    }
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
  int line_watch = 0, watched = -1;
  while (loop.exit_signal() == 0 && !out.failed()) {
    // The line's descriptor changes when it comes back.
    if (port->wakeup_fd() != watched) {
      if (line_watch != 0) loop.remove(line_watch);
      watched = port->wakeup_fd();
      line_watch = watched >= 0 ? loop.add_fd(watched, [&port] { port->readable(); }) : 0;
    }
    // The bytes of one wakeup came in together: one clock reading times the frames among them
    // that carry no time of their own.
    const int64_t now = env.clock.now_ms();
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
    if (deadline >= 0 && env.clock.steady_ms() >= deadline) frames.expire();
    deadline = frames.deadline();
    // A failing archive is looked at again while the line is quiet.
    if (stores.archive_failing()) {
      const int64_t look = env.clock.steady_ms() + kArchiveLookMs;
      if (deadline < 0 || look < deadline) deadline = look;
    }
    // A line that is gone is tried again when due; a signal ends a connect that waits.
    if (const int64_t retry = port->retry_at(); retry >= 0) {
      if (env.clock.steady_ms() >= retry) {
        port->retry(loop.signal_fd());
        continue;
      }
      if (deadline < 0 || retry < deadline) deadline = retry;
    }
    // The collector's last hole lists are written while the line is quiet too.
    if (const int64_t due = stores.pacsat_due(); due >= 0 && (deadline < 0 || due < deadline)) deadline = due;
    loop.wait(deadline);
  }
  if (web) web->close(std::chrono::seconds(2));
  warn_times(frames.deframer().unreal_times(), decoder.stats(), say);
  int status = finish_output(out, env.err, 0);
  if (!stores.finish()) status = 1;
  return status;
}

}  // namespace satcon
