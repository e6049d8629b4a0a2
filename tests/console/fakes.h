// Fakes for driving the console in-process: a scripted keyboard and port, a display that
// records what it was asked, calibration files in memory, and AX.25/KISS frame builders.
#pragma once

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "console/capture_replay.h"
#include "console/command_loop.h"
#include "console/console.h"
#include "console/options.h"
#include "console/program_exit.h"
#include "console/startup.h"
#include "console/telemetry_view.h"

namespace satcon::test {

using Bytes = std::vector<uint8_t>;

// One script drives the keyboard, the port and the waits, in order. Bytes land in the ring when
// the script reaches them. A key (or a checkpoint) is reached by the loops' key_waiting only
// once the console has caught up: the ring is empty and a look went by with no byte taken, as
// when a user types between frames. read_key waits for the next key whatever the ring holds.
// When the script runs dry, key_waiting is true and read_key gives -1, which ends the loop like
// a signal. A wait lets time pass up to what it waits for, so deadlines pass without sleeping.
class ScriptedIo final : public Keyboard, public PortReader, public Events {
 public:
  explicit ScriptedIo(FixedClock& clock) : clock_(clock) {}

  ScriptedIo& key(int k) { return push({Event::kKey, k, {}, {}}); }
  ScriptedIo& keys(std::string_view s) {
    for (unsigned char ch : s) key(ch);
    return *this;
  }
  ScriptedIo& line(std::string_view s) { return keys(s).key('\r'); }
  ScriptedIo& bytes(Bytes b) { return push({Event::kBytes, 0, std::move(b), {}}); }
  // Runs when reached, e.g. to look at the screen in the middle of a run.
  ScriptedIo& then(std::function<void()> f) { return push({Event::kCheckpoint, 0, {}, std::move(f)}); }
  // Ends a run of waiting keys: key_waiting is false once here.
  ScriptedIo& pause() { return push({Event::kPause, 0, {}, {}}); }

  bool link = true;
  int idle_waits = 0;
  int signal = 0;  // an ending signal, as the event loop would note it
  const LineFrames* rx = nullptr;  // bytes taken but not yet deframed also keep keys back
  std::size_t keys_left() const {
    std::size_t n = 0;
    for (const Event& e : script_) n += e.kind == Event::kKey;
    return n;
  }

  bool key_waiting() override {
    deliver();
    if (taken_) {
      taken_ = false;
      return false;
    }
    while (ring_.empty() && !script_.empty() && script_.front().kind != Event::kKey) {
      Event e = std::move(script_.front());
      script_.pop_front();
      if (e.kind == Event::kCheckpoint) e.call();
      if (e.kind == Event::kPause) return false;
      deliver();
    }
    if (!ring_.empty() || (rx != nullptr && rx->has_pending())) return false;
    return true;
  }
  int read_key() override {
    while (!script_.empty()) {
      Event e = std::move(script_.front());
      script_.pop_front();
      switch (e.kind) {
        case Event::kKey: return e.code;
        case Event::kBytes: ring_.insert(ring_.end(), e.data.begin(), e.data.end()); break;
        case Event::kCheckpoint: e.call(); break;
        case Event::kPause: break;
      }
    }
    return -1;
  }
  void wait(int64_t until) override {
    ++idle_waits;
    if (until >= 0 && until > clock_.steady_ms()) clock_.set_ms(until);
    deliver();
  }
  void poll() override {}
  int exit_signal() override { return signal; }

  bool has_data() override { return !ring_.empty(); }
  std::size_t take(uint8_t* out, std::size_t max) override {
    std::size_t n = 0;
    while (n < max && !ring_.empty()) {
      out[n++] = ring_.front();
      ring_.pop_front();
    }
    if (n > 0) taken_ = true;
    return n;
  }
  bool link_up() const override { return link; }

 private:
  struct Event {
    enum Kind { kKey, kBytes, kCheckpoint, kPause } kind;
    int code;
    Bytes data;
    std::function<void()> call;
  };
  ScriptedIo& push(Event e) {
    script_.push_back(std::move(e));
    return *this;
  }
  void deliver() {
    while (!script_.empty() && script_.front().kind == Event::kBytes) {
      ring_.insert(ring_.end(), script_.front().data.begin(), script_.front().data.end());
      script_.pop_front();
    }
  }

  FixedClock& clock_;
  std::deque<Event> script_;
  std::deque<uint8_t> ring_;
  bool taken_ = false;
};

class RecordingDisplay final : public Display {
 public:
  void present() override {}
  void suspend() override { calls += "suspend "; }
  void resume() override { calls += "resume "; }
  void run_shell() override { calls += "shell "; }
  std::string calls;
};

class MemoryCalibration final : public CalibrationSource {
 public:
  bool load_calibration(int index, ChannelTable& table) override {
    auto it = files.find(index);
    if (it == files.end()) {
      errno = ENOENT;
      return false;
    }
    ++loads;
    parse_calibration(it->second, table);
    return true;
  }
  std::map<int, std::string> files;
  int loads = 0;
};

// One calibration line in the file's columns: number from 0, name 6-20, a 21, b 34, c 46, units 59.
inline std::string cal_line(int ch, std::string_view name, double a, double b, double c, std::string_view units) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-6x%-15.15s%-13g%-12g%-13g%s\n", ch, std::string(name).c_str(), a, b, c,
                std::string(units).c_str());
  return buf;
}

// Calibration with every channel 0-79 "Ch<n>" reading its raw value, but channel 0 "Temp"
// (raw 100 -> 10.0 C).
inline std::string plain_calibration() {
  std::string s;
  for (int ch = 0; ch < 80; ++ch)
    s += ch == 0 ? cal_line(ch, "Temp", -40, 0.5, 0, "C") : cal_line(ch, "Ch" + std::to_string(ch), 0, 1, 0, "V");
  return s;
}

// An AX.25 frame: destination, source (last address), control, PID for I/UI frames, information.
inline Bytes ax25(std::string_view src, int src_ssid, std::string_view dst, int dst_ssid, uint8_t control,
                  const Bytes& info = {}) {
  Bytes f;
  auto address = [&f](std::string_view call, int ssid, bool last) {
    for (std::size_t i = 0; i < 6; ++i) f.push_back(static_cast<uint8_t>((i < call.size() ? call[i] : ' ') << 1));
    f.push_back(static_cast<uint8_t>(0x60 | (ssid << 1) | (last ? 1 : 0)));
  };
  address(dst, dst_ssid, false);
  address(src, src_ssid, true);
  f.push_back(control);
  if ((control & 1) == 0 || (control & 0xEF) == 0x03) f.push_back(0xF0);
  f.insert(f.end(), info.begin(), info.end());
  return f;
}
inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes ui(std::string_view src, int src_ssid, std::string_view dst, std::string_view info) {
  return ax25(src, src_ssid, dst, 0, 0x03, text_bytes(info));
}
// A telemetry frame: the pairs start at byte 20, after four information bytes.
inline Bytes tlm(std::string_view src, const Bytes& pairs) {
  Bytes info = {'T', 'L', 'M', ' '};
  info.insert(info.end(), pairs.begin(), pairs.end());
  return ax25(src, 1, "TLM", 0, 0x03, info);
}

// A DOVE status frame in the text form (BCR 5C, TX power 0A, transmitter bits 01, SbT byte 80),
// shown as "TXA:1 TXB:0 TX Pwr:A SbT:0 BCR:5C"; `extra` follows the fields.
inline Bytes dove_status(std::string_view extra = "") {
  std::string info(30, ' ');
  info.replace(9, 2, "5C");
  info.replace(18, 2, "0A");
  info.replace(21, 2, "01");
  info.replace(27, 2, "80");
  info += extra;
  return ui("DOVE", 1, "STATUS", info);
}
inline constexpr std::string_view kDoveStatusLine = "TXA:1 TXB:0 TX Pwr:A SbT:0 BCR:5C";

// The frame in KISS: FEND, command byte 0, the escaped bytes, FEND.
inline Bytes kiss(const Bytes& frame) {
  Bytes k = {0xC0, 0x00};
  for (uint8_t b : frame) {
    if (b == 0xC0) {
      k.push_back(0xDB);
      k.push_back(0xDC);
    } else if (b == 0xDB) {
      k.push_back(0xDB);
      k.push_back(0xDD);
    } else {
      k.push_back(b);
    }
  }
  k.push_back(0xC0);
  return k;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The UTC line the frame text of a UI frame carries while the clock stands at 0.
inline constexpr std::string_view kEpochLine = "Thu Jan 01 00:00:00 1970\n";

// A fresh console on the fakes, as main sets it up: cleared screen, menu line, empty table.
struct ConsoleRig {
  ConsoleState state;
  TextScreen screen;
  FixedClock clock{0};
  ScriptedIo io{clock};
  LineFrames rx{io, clock};
  MemoryCalibration cal;
  RecordingDisplay display;
  Console c{state, screen, io, io, rx, clock, cal, display, io};

  ConsoleRig() { io.rx = &rx; }
  ~ConsoleRig() {
    state.captures.close();
    state.replay.close();
  }
  LoopExit run() {
    screen.clear();
    draw_menu_line(c);
    return command_loop(c);
  }
};

}  // namespace satcon::test
