// F: the replay of a raw capture through the decoders.
#include "console/capture_replay.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "console/command_loop.h"
#include "console/pass_steps.h"
#include "files/regular_file.h"

namespace satcon {

namespace {

// While the archive has no room, how often the replay looks again should its wakeup not come.
constexpr int64_t kArchiveLookMs = 1000;

// Keeps the first whitespace-delimited word of the line, moved to its start.
void keep_first_word(char* line) {
  const char* p = line;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  std::size_t n = 0;
  while (p[n] && !std::isspace(static_cast<unsigned char>(p[n]))) ++n;
  std::memmove(line, p, n);
  line[n] = '\0';
}

}  // namespace

ReplayEvent replay_pass(Console& c, CaptureReader& file) {
  ConsoleState& s = c.state;
  const int len = file.next_frame(s.frame_buffer);
  if (len < 0) return ReplayEvent::end_of_file;
  // A capture written with timestamps gives each frame the time it was received.
  s.frame_time_ms = file.frame_time_ms();
  // As received, for the archive, before formatting changes it.
  std::memcpy(s.raw_frame.bytes, s.frame_buffer.bytes, static_cast<std::size_t>(len));
  detail::collect_broadcast(c, len);
  const FrameInfo info = detail::format_latest(c, len);
  // Unlike the live view: telemetry, uptime, status, and only the first and last select.
  if (find_text(s.frame_text, ">TLM") >= 0) {
    detail::select_or_exit(c);
    decode_tlm_frame(s.frame_buffer, len, *s.channel_table, s.totals, c.screen);
    detail::record_frame(c, len, info.info, detail::Decoded::telemetry, detail::Source::replay);
    return ReplayEvent::frame;
  }
  if (const int uptime = find_text(s.frame_text, "uptime"); uptime >= 0) {
    detail::write_uptime(c, uptime);
    return ReplayEvent::frame;
  }
  if (find_text(s.frame_text, ">STATUS") >= 0) {
    detail::select_or_exit(c);
    detail::record_frame(c, len, info.info, detail::Decoded::status, detail::Source::replay);
    decode_status_frame(s.frame_buffer, len, info.info, s.satellite.current_satellite, s.frame_text, c.screen);
    return ReplayEvent::status_frame;
  }
  return ReplayEvent::frame;
}

void capture_replay(Console& c) {
  ConsoleState& s = c.state;
  TextScreen& screen = c.screen;
  char* name = s.captures.raw_capture_name;
  s.captures.close();
  screen.window(1, 1, 25, 80);
  screen.clear();
  screen.write("Input raw data file to read: ");
  detail::read_line_or_exit(c, name, kReplayNameSize);
  keep_first_word(name);
  // Never blocks: a FIFO without a writer, a device or a directory is refused with its reason.
  std::string why;
  const int fd = open_regular_file(name, why);
  if (fd < 0 || !s.replay.open_fd(fd)) {
    if (fd < 0 && errno == ENOENT) {
      screen.write("\nFile Not found. Strike a key");
    } else {
      // The reason as a sentence: "It is a FIFO, not a file", "Permission denied".
      std::string reason = fd < 0 ? why : std::strerror(errno);
      if (!reason.empty()) reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
      screen.write("\n");
      screen.write(reason);
      screen.write(". Strike a key");
    }
    detail::read_key_or_exit(c);  // a 0's second code is left for the command loop
    draw_menu_line(c);
    return;
  }

  screen.clear();
  screen.gotoxy(1, 70);
  const int sat = s.satellite.current_satellite;
  screen.write(sat != kNoSatellite ? satellite_name(sat) : "      ");
  screen.gotoxy(25, 55);
  screen.write("Q=Quit,space to continue");
  // Every frame of the file reaches the archive: the replay waits for its room.
  c.recorder.hold_input(true);
  // Asked between blocks: a long stretch without a frame still shows the screen and still
  // ends at once on a signal.
  s.replay.set_stop([&c] {
    // The file's frames change satellites too: an edit is taken before each block.
    c.calibration.take_changes();
    c.display.present();
    return c.events.exit_signal() != 0;
  });
  for (;;) {
    // A plain read of an atomic: an ending signal ends even a long replay at once.
    detail::check_exit_signal(c);
    // A file waits for the archive as long as it takes: nothing read is lost at its bound.
    while ((s.archive_held = c.recorder.archive_full())) {
      c.events.wait(c.clock.steady_ms() + kArchiveLookMs);
      detail::check_exit_signal(c);
    }
    const ReplayEvent event = replay_pass(c, s.replay);
    if (event == ReplayEvent::end_of_file) {
      detail::check_exit_signal(c);
      s.unreal_times += s.replay.unreal_times();
      s.replay.close();
      screen.gotoxy(25, 55);
      // The final prompt waits for a fresh key, not one typed during the replay.
      c.events.poll();
      while (c.keys.key_waiting()) detail::read_key_or_exit(c);
      screen.write("File end, strike a key  ");
      detail::read_key_or_exit(c);
      break;
    }
    if (event == ReplayEvent::status_frame) {
      // One code per pause: a 0 continues, and its second code answers the next pause.
      const int key = detail::read_key_or_exit(c);
      if (key == 'Q' || key == 'q') {
        s.unreal_times += s.replay.unreal_times();
        s.replay.close();
        break;
      }
    }
    if (s.satellite.satellite_changed) detail::redraw_name(c, 1, 70);
    c.display.present();
  }
  c.recorder.hold_input(s.line_holds);
  s.frame_time_ms = kNoTime;
  screen.clear();
  draw_menu_line(c);
}

}  // namespace satcon
