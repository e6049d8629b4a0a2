// satcon: the ground-station console's entry point.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "console/command_loop.h"
#include "console/forwarding.h"
#include "console/options.h"
#include "console/passes_view.h"
#include "console/recorder.h"
#include "console/startup.h"
#include "console/station.h"
#include "console/terminal_io.h"
#include "event/event_loop.h"
#include "screen/screen.h"

using namespace satcon;

int main(int argc, char** argv) {
  static ConsoleState state;
  const StartupOptions options = parse_arguments(argc, argv, state);
  switch (options.action) {
    case StartupOptions::Action::help: std::fputs(usage_text(), stdout); return 0;
    case StartupOptions::Action::version: std::puts("satcon " SATCON_VERSION); return 0;
    case StartupOptions::Action::error: std::fprintf(stderr, "%s\n", options.error.c_str()); return 1;
    case StartupOptions::Action::run: break;
  }

  // The forwarding and transmit options are checked before anything is opened.
  sids::Options forwarding_options;
  TransmitSettings transmit;
  orbit::PredictionOptions prediction;
  {
    std::string error;
    if (!transmit_settings_for(options, transmit, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    auto opt = [](const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; };
    // Without --sids the position is --tle's alone; with --transmit and no --sids the callsign
    // is the transmitter's alone.
    const bool sids = !options.sids.empty();
    const char* sids_call = transmit.transmit && !sids ? nullptr : opt(options.callsign);
    if (!sids::check_options("satcon", options.sids, sids_call, sids ? opt(options.lat) : nullptr,
                             sids ? opt(options.lon) : nullptr, forwarding_options, error) ||
        !orbit::check_prediction_options("satcon", opt(options.tle), opt(options.lat), opt(options.lon),
                                         opt(options.alt), opt(options.min_elevation), options.downlinks, sids,
                                         prediction, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  // The element sets are read once, at start; what is wrong with them is told now and in P.
  SystemClock clock;
  std::optional<ConsolePasses> passes;
  if (!prediction.tle.empty()) {
    std::string error;
    passes.emplace();
    if (!load_console_passes(prediction, static_cast<double>(clock.now_ms()) / 1000.0, *passes, error)) {
      std::fprintf(stderr, "satcon: %s\n", error.c_str());
      return 1;
    }
    for (const std::string& note : passes->notes) std::fprintf(stderr, "satcon: %s\n", note.c_str());
  }

  // A capture written into a pipe whose reader went away fails like any other write (EPIPE)
  // instead of killing the console with the terminal left raw.
  ::signal(SIGPIPE, SIG_IGN);
  // Before the port and the terminal, so a SIGTERM from then on ends through the clean path and
  // the port's reader thread never runs a handler of its own.
  EventLoop loop(clock, {SIGTERM, SIGHUP});
  std::unique_ptr<Port> port = com_setup(state.com_settings, options);

  std::unique_ptr<ArchiveWriter> archive;
  if (!options.archive.empty()) {
    ArchiveOptions archive_options;
    if (options.archive_queue > 0) archive_options.max_waiting_values = options.archive_queue;
    Started<ArchiveWriter> started = ArchiveWriter::open(options.archive, archive_options);
    if (!started) {
      port->close(kPortCloseTimeout);
      std::fprintf(stderr, "satcon: %s\n", started.reason().c_str());
      return 1;
    }
    archive = started.take();
  }
  // The archive keeps the passes of the day before and the two to come, for its charts and the
  // web view; the console's own chart works them out from the orbits.
  if (archive && passes) {
    const double now = static_cast<double>(clock.now_ms()) / 1000.0;
    for (int i = 0; i < kSatelliteCount; ++i) {
      if (!passes->orbits.orbits[i]) continue;
      std::vector<ArchivedPass> kept;
      for (const orbit::Pass& p : orbit::find_passes(*passes->orbits.orbits[i], prediction.station, now - 86400.0,
                                                     now + kPassesViewHours * 3600.0, prediction.min_elevation))
        kept.push_back({satellite_name(i), kSatellites[i].catalog_number, p.aos * 1000,
                        p.max_time * 1000, p.los * 1000, p.aos_azimuth, p.max_azimuth, p.los_azimuth,
                        p.max_elevation});
      std::string error;
      if (!save_passes(options.archive, satellite_name(i), static_cast<int64_t>(now - 86400.0) * 1000,
                       static_cast<int64_t>(now + kPassesViewHours * 3600.0) * 1000, kept, 5000, error))
        std::fprintf(stderr, "satcon: cannot keep the passes in the archive %s: %s\n", options.archive.c_str(),
                     error.c_str());
    }
  }
  Recorder recorder(archive.get());
  // A TCP peer waits while the console does not read; a serial line's bytes would be lost in
  // the device instead, so there the archive's bound stays.
  state.line_holds = archive && !options.kiss_tcp.empty();
  recorder.hold_input(state.line_holds);
  // The queue goes into the archive when there is one (its writer started first), else into
  // the user's state directory.
  std::unique_ptr<sids::Forwarder> forwarder;
  if (!forwarding_options.urls.empty()) {
    sids::Config config;
    config.urls = forwarding_options.urls;
    config.station = forwarding_options.station;
    config.version = SATCON_VERSION;
    std::string error;
    if (archive) {
      config.queue_path = options.archive;
    } else if (!sids::default_queue_path(config.queue_path, error)) {
      config.queue_path.clear();
    }
    if (!config.queue_path.empty()) {
      Started<sids::Forwarder> started = sids::Forwarder::start(config);
      error = started.reason();
      forwarder = started.take();
    }
    if (!forwarder) {
      port->close(kPortCloseTimeout);
      std::fprintf(stderr, "satcon: %s\n", error.c_str());
      return 1;
    }
  }

  // The broadcasts' download folder: one named must be usable; the default is skipped (and B
  // says so) when there is no home to put it in.
  const std::string pacsat_folder = options.pacsat_dir.empty() ? default_pacsat_folder() : options.pacsat_dir;
  std::unique_ptr<PacsatCollector> pacsat;
  if (!pacsat_folder.empty()) {
    pacsat = std::make_unique<PacsatCollector>(pacsat_folder, options.pacsat_limits, options.archive);
    std::string error;
    if (!pacsat->open(error, !options.pacsat_dir.empty())) {
      pacsat.reset();
      if (!options.pacsat_dir.empty()) {
        port->close(kPortCloseTimeout);
        std::fprintf(stderr, "satcon: --pacsat-dir %s\n", error.c_str());
        return 1;
      }
    }
  }

  // --transmit: requests for what the collector lacks, through the transmit path.
  Transmitter transmitter(*port, clock);
  std::unique_ptr<Station> station;
  if (transmit.transmit) {
    std::string error;
    if (!options.tx_log.empty() && !transmitter.open_log(options.tx_log, error)) {
      port->close(kPortCloseTimeout);
      std::fprintf(stderr, "satcon: %s\n", error.c_str());
      return 1;
    }
    RequesterOptions ro;
    ro.interval_ms = transmit.interval_ms;
    // The waits grow with the interval: a shorter one asks a faster satellite (or simulator).
    ro.answer_wait_ms = 2 * ro.interval_ms;
    ro.queue_wait_ms = 12 * ro.interval_ms;
    ro.full_backoff_ms = 6 * ro.interval_ms;
    ro.pass_end_ms = transmit.pass_end_ms;
    station = std::make_unique<Station>(transmitter, *port, pacsat.get(), transmit.own, ro, options.auto_fill, true);
    loop.add_timer([&] { return transmitter.due(); }, [&] { transmitter.pump(); });
    loop.add_timer([&] { return station->due(clock.steady_ms()); }, [&] { station->tick(clock.steady_ms()); });
  }

  // The web view, started before the terminal so that its address can be printed where the
  // user reads it (and again on the monitor, for a port the system chose).
  std::unique_ptr<web::Server> web;
  if (!options.http.empty()) {
    web::Options wo;
    std::string error;
    web::parse_http_endpoint(options.http, wo.host, wo.port, error);
    wo.cal_dir = options.cal_dir;
    wo.archive = options.archive;
    wo.program = "satcon";
    if (passes) {
      wo.orbits = &passes->orbits;
      wo.station = passes->options.station;
      wo.min_elevation = passes->options.min_elevation;
    }
    if (web = web::Server::start(wo, error); !web) {
      port->close(kPortCloseTimeout);
      std::fprintf(stderr, "satcon: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "satcon: web view on http://%s/\n", web->address().c_str());
    state.archive_news = "web view on http://" + web->address() + "/";
  }

  // Ctrl-C is ignored from here until Q; set before the terminal is taken, so an interrupt can
  // never end the program with the terminal left raw.
  ::signal(SIGINT, SIG_IGN);
  // Before the terminal: curses then leaves SIGTSTP to us.
  loop.catch_stop();
  TextScreen screen;
  std::string why;
  std::unique_ptr<Terminal> terminal = Terminal::start(screen, &why);
  if (!terminal) {
    port->close(kPortCloseTimeout);
    std::fprintf(stderr, "satcon: %s\n", why.c_str());
    return 1;
  }
  TerminalIo io(*terminal, loop, *port, state.archive_held);
  LineFrames rx(*port, clock);
  CalibrationDir calibration(options.cal_dir);
  // Its callback runs inside the wait, so an edit is taken before the bytes the same wake-up
  // brought: a frame sent after the edit finds it.
  if (calibration.watch_fd() >= 0) loop.add_fd(calibration.watch_fd(), [&calibration] { calibration.take_changes(); });
  Forwarding forwarding(forwarder.get());
  if (forwarding.wakeup_fd() >= 0) loop.add_fd(forwarding.wakeup_fd(), [&forwarding] { forwarding.woken(); });
  // A failing archive is told even on an idle console; reading the state clears the descriptor,
  // and the monitor's pass finds the news in it afresh.
  if (archive && archive->wakeup_fd() >= 0) loop.add_fd(archive->wakeup_fd(), [&archive] { (void)archive->state(); });
  state.captures.timestamps = options.timestamps;
  state.captures.clock = &clock;
  Console console{state, screen, io, *port, rx, clock, calibration, io, io, recorder, forwarding,
                  passes ? &*passes : nullptr, pacsat.get(), web.get(), station.get()};

  screen.clear();
  draw_menu_line(console);
  state.channel_table = &empty_channel_table();
  const LoopExit ended = command_loop(console);

  // Every way out: the captures flushed and closed, the port closed, the terminal put back,
  // and only then a message that ends the program, where the user can read it.
  ArchiveState archive_end;
  const int code = finish_run(
      state.captures, ended,
      [&] {
        port->close(kPortCloseTimeout);
        // What waits is written; a failing archive is given a few seconds, then its count lost.
        // The forwarder puts its frames on disk; they are sent at the next start.
        if (forwarder) forwarder->close(sids::kCloseTimeout);
        if (web) web->close(std::chrono::seconds(2));
        if (pacsat) pacsat->flush();
        if (archive) {
          archive->close(std::chrono::seconds(3));
          archive_end = archive->state();
        }
        if (ended.reason == ExitReason::quit) ::signal(SIGINT, SIG_DFL);
        terminal.reset();
      },
      stdout, stderr);
  // Values that never reached the archive are told where they stay, once the terminal is back.
  if (const std::string lost = archive_lost_text(archive_end); !lost.empty())
    std::fprintf(stderr, "satcon: %s\n", lost.c_str());
  if (const uint64_t n = state.unreal_times + rx.deframer().unreal_times(); n > 0)
    std::fprintf(stderr, "satcon: %llu timestamps of 2^63 ms or more, which is no real time: their frames have the "
                 "time they were received\n", static_cast<unsigned long long>(n));
  if (const uint64_t n = forwarding.unsendable(); n > 0)
    std::fprintf(stderr, "satcon: SiDS: %llu frames not forwarded: their time has no date the servers take\n",
                 static_cast<unsigned long long>(n));
  return code;
}
