// The console's one loop over its screens, and the steps the screens share.
#include "console/screens.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "console/command_loop.h"
#include "console/recorder.h"
#include "console/state.h"

namespace satcon {

namespace {

// Frames between two looks at the keyboard while a stream keeps the line busy.
constexpr int kFramesPerKeyPoll = 32;
// How often an idle console looks at an archive that cannot be written.
constexpr int64_t kArchiveLookMs = 1000;
// The PACSAT hole lists and directory are written at most this often: a kill loses at most
// the record of the last second's pieces, which the satellite sends again.
constexpr int64_t kBroadcastFlushMs = 1000;

[[noreturn]] void end_by_signal(Console& c) { throw ConsoleExit{{ExitReason::signal, c.events.exit_signal(), {}}}; }

void note_capture_failure(Console& c) {
  if (const int err = c.state.captures.take_failure(); err != 0) c.state.capture_error = err;
}

// True when there is a new line to show.
bool note_archive_news(Console& c, int64_t now_ms) {
  std::string line;
  if (!c.recorder.take_archive_news(now_ms, line)) return false;
  c.state.archive_news = line;
  return true;
}

}  // namespace

Screens::Screens(Console& c) : c_(c), frames_(c) {
  states_[static_cast<std::size_t>(ScreenId::monitor)] = make_monitor(*this);
  states_[static_cast<std::size_t>(ScreenId::telemetry)] = make_telemetry_view(*this);
  states_[static_cast<std::size_t>(ScreenId::replay)] = make_replay(*this);
  states_[static_cast<std::size_t>(ScreenId::chart)] = make_trend_chart(*this);
  states_[static_cast<std::size_t>(ScreenId::passes)] = make_passes_view(*this);
  states_[static_cast<std::size_t>(ScreenId::broadcasts)] = make_broadcast_view(*this);
  // The monitor is on the screen already (main drew its menu line): not entered again.
  current_ = states_[static_cast<std::size_t>(ScreenId::monitor)].get();
  frames_.show(current_->line_sink());
}

Screens::~Screens() = default;

void Screens::show(ScreenId id) {
  current_ = states_[static_cast<std::size_t>(id)].get();
  frames_.show(current_->line_sink());
  current_->enter(c_);
}

void Screens::back_to_monitor() {
  c_.screen.clear();
  draw_menu_line(c_);
  show(ScreenId::monitor);
}

LoopExit Screens::run() {
  try {
    while (!ended_) {
      check_exit_signal(c_);
      ScreenState& s = *current_;
      const Wants wants = s.wants();
      if (wants == Wants::pass || (wants == Wants::pass_or_key && !c_.keys.key_waiting())) {
        s.pass(c_);
        continue;
      }
      int k = read_key_or_exit(c_);
      if (k == 0 && s.whole_keys()) k = 0x100 + read_key_or_exit(c_);
      s.key(c_, k);
    }
    return *ended_;
  } catch (const ConsoleExit& e) {
    return e.exit;
  }
}

void check_exit_signal(Console& c) {
  if (c.events.exit_signal() != 0) end_by_signal(c);
}

int read_key_or_exit(Console& c) {
  const int k = c.keys.read_key();
  if (k < 0) end_by_signal(c);
  return k;
}

void flush_broadcasts(Console& c) {
  if (c.pacsat != nullptr) c.pacsat->flush(c.clock.steady_ms(), kBroadcastFlushMs);
}

void redraw_name(Console& c, int row, int col) {
  c.screen.gotoxy(row, col);
  c.screen.write("       ");
  c.screen.gotoxy(row, col);
  c.screen.write(satellite_name(c.state.satellite.current_satellite));
  c.state.satellite.satellite_changed = false;
}

void write_uptime(Console& c, const FrameText& text, int from) {
  // "%-58.58s" of the text from `from`, without the formatter: every uptime frame takes it.
  constexpr std::size_t kWidth = 58;
  char line[kWidth];
  const std::size_t at = from < 0 ? 0 : static_cast<std::size_t>(from);
  const std::size_t left = at < sizeof text.text ? sizeof text.text - at : 0;
  const std::size_t n = left > 0 ? strnlen(text.text + at, std::min(kWidth, left)) : 0;
  if (n > 0) std::memcpy(line, text.text + at, n);
  std::memset(line + n, ' ', kWidth - n);
  c.screen.gotoxy(1, 1);
  c.screen.write(std::string_view(line, kWidth));
}

void end_frame(Console& c) {
  ConsoleState& s = c.state;
  s.captures.flush_if_due(c.rx.run_time());
  note_capture_failure(c);
  c.display.present();
  if (++s.frames_since_key_poll >= kFramesPerKeyPoll) {
    s.frames_since_key_poll = 0;
    note_archive_news(c, c.rx.run_time());
    flush_broadcasts(c);
    c.events.poll();
  }
}

void end_burst(Console& c, int64_t wake_at) {
  ConsoleState& s = c.state;
  // The directory's last change of a burst, which the pace of publishing may have held back.
  if (c.web != nullptr && c.pacsat != nullptr) c.web->publish_directory(*c.pacsat, true);
  c.rx.expire();
  s.captures.flush();
  note_capture_failure(c);
  flush_broadcasts(c);
  // A line just taken is shown by the next pass, not after whatever ends the idle wait: once the
  // archive works again nothing else would end it.
  const bool news = note_archive_news(c, c.clock.steady_ms());
  s.frames_since_key_poll = 0;
  // Looking at the archive's state clears its wakeup: a line held back sleeps only while the
  // archive still has no room, so the wakeup that room brings cannot have been taken already.
  const bool room_came = s.archive_held && !c.recorder.archive_full();
  if (s.idle_release && !news && !room_came) {
    int64_t until = c.rx.deadline();
    if (c.recorder.archive_failing()) {
      const int64_t look = c.clock.steady_ms() + kArchiveLookMs;
      if (until < 0 || look < until) until = look;
    }
    if (wake_at >= 0 && (until < 0 || wake_at < until)) until = wake_at;
    // Hole lists not yet written wake the console when they are due.
    if (c.pacsat != nullptr) {
      const int64_t due = c.pacsat->next_flush_ms(kBroadcastFlushMs);
      if (due >= 0 && (until < 0 || due < until)) until = due;
    }
    c.events.wait(until);
  } else {
    c.display.present();
    c.events.poll();
  }
}

bool take_unshown_frame(Console& c, ConsoleFrames& frames, int64_t wake_at) {
  const int len = frames.take_line_frame();
  if (len < 0) {
    end_burst(c, wake_at);
    return false;
  }
  frames.line_frame(len);
  end_frame(c);
  return true;
}

}  // namespace satcon
