// The web view's station: frames from the intake to texts and grids on a thread of its own, so
// that the receive path pays one copy a frame and the server's threads only read.
#include "web/station.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "cp437/cp437.h"
#include "kiss/kiss.h"

namespace satcon::web {

namespace {

constexpr int kChBatteryCharge = 0x23;  // starts the totals line of the T view
// The intake's slots are handed back this many at a time.
constexpr uint64_t kTailStride = 256;
// The view's pace is kept over ticks this long.
constexpr std::chrono::milliseconds kTick{10};
constexpr uint64_t kTicksPerSecond = 1000 / kTick.count();

// The UTF-8 bytes of one code page 437 character; gives the count (1-3).
int put_cp437(char* p, uint8_t b) {
  const char32_t u = kCp437[b];
  if (u < 0x80) {
    p[0] = static_cast<char>(u);
    return 1;
  }
  if (u < 0x800) {
    p[0] = static_cast<char>(0xC0 | (u >> 6));
    p[1] = static_cast<char>(0x80 | (u & 0x3F));
    return 2;
  }
  p[0] = static_cast<char>(0xE0 | (u >> 12));
  p[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
  p[2] = static_cast<char>(0x80 | (u & 0x3F));
  return 3;
}

// The inside of a JSON string of frame or calibration text (code page 437 bytes): at most 6
// bytes a byte. Markup characters are escaped as well; the pages insert texts as text anyway.
char* put_text_json(char* p, const char* s, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    switch (b) {
      case '\n': *p++ = '\\'; *p++ = 'n'; continue;
      case '"': *p++ = '\\'; *p++ = '"'; continue;
      case '\\': *p++ = '\\'; *p++ = '\\'; continue;
      case '<': case '>': case '&':
        std::memcpy(p, "\\u00", 4);
        p[4] = kHex[b >> 4];
        p[5] = kHex[b & 15];
        p += 6;
        continue;
      default: break;
    }
    if (b == 0) break;
    if (b >= 0x20 && b < 0x7F) {
      *p++ = static_cast<char>(b);
    } else {
      p += put_cp437(p, b);
    }
  }
  return p;
}

std::string cp437_field(const char* s, std::size_t max) {
  return frame_text_utf8(std::string_view(s, strnlen(s, max)));
}

nlohmann::json time_or_null(int64_t ms) { return ms < 0 ? nlohmann::json(nullptr) : nlohmann::json(ms); }

// "%6.3f" of a sum, with a zero that came from negating zero shown as 0.000, as the T view does.
double shown_sum(float v) { return v == 0.0f ? 0.0 : static_cast<double>(v); }

}  // namespace

ChannelTable* PacedCalibration::load_calibration(int index) {
  // Watched, an unchanged file costs no look: nothing to pace.
  if (index < 0 || index >= kNoSatellite || dir_.watching()) return dir_.load_calibration(index);
  const auto now = std::chrono::steady_clock::now();
  if (table_[index] != nullptr && now - looked_[index] < std::chrono::seconds(1)) return table_[index];
  looked_[index] = now;
  return table_[index] = dir_.load_calibration(index);
}

std::string frame_text_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  char u[3];
  for (const char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b == '\n' || (b >= 0x20 && b < 0x7F)) {
      out += c;
    } else {
      out.append(u, static_cast<std::size_t>(put_cp437(u, b)));
    }
  }
  return out;
}

std::string json_string(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  for (const char c : utf8) {
    const auto b = static_cast<uint8_t>(c);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += c;
    } else if (b == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

void yield_to_station() {
  sched_param none{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) != 0) ::setpriority(PRIO_PROCESS, 0, 19);
}

namespace {

// The satellites' names in table order, for the frame's name search.
const char* const* satellite_names() {
  static const char* const kNames[kNoSatellite] = {kSatellites[0].name, kSatellites[1].name, kSatellites[2].name,
                                                   kSatellites[3].name};
  return kNames;
}

}  // namespace

Station::Station(std::string cal_dir, std::size_t intake_frames, std::size_t max_frames_per_s)
    : intake_(intake_frames < 16 ? 16 : intake_frames),
      tick_frames_(max_frames_per_s == 0 ? 0 : std::max<uint64_t>(1, max_frames_per_s / kTicksPerSecond)),
      ring_(std::make_unique<Slot[]>(kFrameRingSize)),
      calibration_(std::move(cal_dir)),
      frame_(satellite_names(), kNoSatellite),
      satellites_(std::make_unique<Satellite[]>(kNoSatellite)) {}

bool Station::start(std::string& error) { return thread_.start("the web view", [this] { run(); }, error); }

Station::~Station() { stop(); }

void Station::stop() {
  {
    std::lock_guard lk(intake_m_);
    stop_.store(true, std::memory_order_seq_cst);
  }
  intake_cv_.notify_all();
  {
    std::lock_guard lk(ring_m_);
  }
  ring_cv_.notify_all();
  settled_cv_.notify_all();
  {
    std::lock_guard lk(stop_m_);
  }
  stop_cv_.notify_all();
  thread_.join_within(std::chrono::milliseconds::max());
}

void Station::offer(const uint8_t* raw, int len, int64_t time_ms) {
  if (len <= 0) return;
  if (len > kMaxFrameLength) len = kMaxFrameLength;
  // One writer: plain increments, no locked instruction.
  offered_.store(offered_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const uint64_t h = head_.load(std::memory_order_relaxed);
  if (h - tail_seen_ >= intake_.size()) {
    tail_seen_ = tail_.load(std::memory_order_acquire);
    if (h - tail_seen_ >= intake_.size()) {
      // Lost to the web view only; settle() counts it as done.
      lost_.store(lost_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return;
    }
  }
  Intake& slot = intake_[h % intake_.size()];
  slot.time_ms = time_ms;
  slot.len = len;
  copy_frame_bytes(slot.frame.bytes, raw, len);
  // Published before looking whether the thread sleeps; it says it sleeps before it looks at
  // head_ a last time, so one of the two always sees the other.
  head_.store(h + 1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst)) {
    std::lock_guard lk(intake_m_);
    intake_cv_.notify_one();
  }
}

bool Station::settle(std::chrono::milliseconds timeout) {
  const uint64_t target = offered();
  std::unique_lock lk(ring_m_);
  const auto done = [&] { return taken_ + lost() >= target; };
  return settled_cv_.wait_for(lk, timeout, [&] { return done() || stopped(); }) && done();
}

void Station::run() {
  // The view gives way to the receive path when the processors are busy.
  yield_to_station();
  const std::size_t size = intake_.size();
  auto tick_end = std::chrono::steady_clock::now() + kTick;
  uint64_t tick_left = tick_frames_;
  for (;;) {
    uint64_t t = tail_.load(std::memory_order_relaxed);
    uint64_t h = head_.load(std::memory_order_acquire);
    if (h == t) {
      std::unique_lock lk(intake_m_);
      sleeping_.store(true, std::memory_order_seq_cst);
      intake_cv_.wait(lk, [&] { return head_.load(std::memory_order_seq_cst) != t || stopped(); });
      sleeping_.store(false, std::memory_order_relaxed);
      if (stopped()) return;
      h = head_.load(std::memory_order_acquire);
    }
    if (stopped()) return;
    if (tick_frames_ != 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= tick_end) {
        tick_end = now + kTick;
        tick_left = tick_frames_;
      } else if (tick_left == 0) {
        // The tick's frames are done: the rest wait in the intake, which the writer does not
        // wake us for, until the next tick.
        wait_stop(tick_end);
        continue;
      }
      if (h - t > tick_left) h = t + tick_left;
      tick_left -= h - t;
    }
    // Frames are read where they lie: the writer does not reuse a slot before tail_ passes it,
    // which it does a batch at a time.
    const uint64_t n = h - t;
    // A calibration file edited before these frames came is read again at their change.
    calibration_.take_changes();
    for (; t != h; ++t) {
      digest(intake_[t % size]);
      if ((t + 1) % kTailStride == 0) tail_.store(t + 1, std::memory_order_release);
    }
    tail_.store(t, std::memory_order_release);
    {
      std::lock_guard lk(ring_m_);
      taken_ += n;
    }
    ring_cv_.notify_all();
    settled_cv_.notify_all();
  }
}

void Station::add_text(const FrameText& text, int64_t time_ms) {
  const uint64_t seq = shown() + 1;
  char head[96];
  char* e = head;
  std::memcpy(e, "{\"seq\":", 7);
  e = std::to_chars(e + 7, head + 40, seq).ptr;
  std::memcpy(e, ",\"time\":", 8);
  e += 8;
  // Frames come many to a second: its text is made once, and only the milliseconds change.
  const int64_t ms = time_ms % 1000 < 0 ? time_ms % 1000 + 1000 : time_ms % 1000;
  const int64_t second = time_ms / 1000 - (time_ms % 1000 < 0 ? 1 : 0);
  if (second != iso_second_) {
    iso_second_ = second;
    format_iso_time(time_ms, iso_);
  } else if (iso_[0] != '\0') {
    iso_[20] = static_cast<char>('0' + ms / 100);
    iso_[21] = static_cast<char>('0' + ms / 10 % 10);
    iso_[22] = static_cast<char>('0' + ms % 10);
  }
  if (iso_[0] != '\0') {
    *e++ = '"';
    std::memcpy(e, iso_, kIsoTimeSize - 1);
    e += kIsoTimeSize - 1;
    *e++ = '"';
  } else {
    std::memcpy(e, "null", 4);
    e += 4;
  }
  std::memcpy(e, ",\"text\":\"", 9);
  e += 9;
  const int h = static_cast<int>(e - head);
  std::lock_guard lk(ring_m_);
  Slot& slot = ring_[seq % kFrameRingSize];
  char* p = slot.json;
  std::memcpy(p, head, static_cast<std::size_t>(h));
  p += h;
  const std::size_t n = text.len < sizeof text.text ? text.len : sizeof text.text - 1;
  p = put_text_json(p, text.text, n);
  *p++ = '"';
  *p++ = '}';
  slot.len = static_cast<uint16_t>(p - slot.json);
  slot.seq = seq;
  shown_.store(seq, std::memory_order_release);
}

void Station::digest(Intake& in) {
  FrameBuffer& buffer = in.frame;
  const int64_t ms = in.time_ms;
  // Formatted in place: the intake's copy is this thread's own.
  frame_.read(buffer, in.len, ms, false, false);
  const FrameText& text = frame_.text();
  add_text(text, ms);

  // As the live view: select, then telemetry, status or uptime by the text.
  if (select_named_satellite(frame_.named(), selection_, table_, calibration_) == SelectResult::missing_calibration)
    table_ = &empty_channel_table();
  const int sat = selection_.current_satellite;
  if (sat == kNoSatellite) return;
  const FrameKind kind = frame_.kind(KindOrder::live);
  if (kind == FrameKind::telemetry) {
    std::lock_guard lk(state_m_);
    Satellite& s = satellites_[sat];
    s.telemetry_ms = ms;
    bool totals_due = false;
    const int len = in.len;
    for (int i = 20; i < len; i += 2) {
      const int ch = buffer.bytes[i];
      const uint8_t raw = i + 1 < len ? buffer.bytes[i + 1] : 0;
      if (ch == kChBatteryCharge) {
        totals_due = true;
        totals_ = CurrentTotals{};
      }
      if (ch >= kChannelCount) continue;
      Cell& c = s.cells[ch];
      decode_tlm_channel(ch, raw, *table_, totals_, c.text);
      const ChannelRecord& r = table_->records[ch];
      c.time_ms = ms;
      c.raw = raw;
      c.calibrated = r.loaded == 1;
      c.value = c.calibrated ? table_->cells[ch].value[raw] : 0.0f;
      std::memcpy(c.name, c.calibrated ? r.name : "", c.calibrated ? sizeof c.name : 1);
      std::memcpy(c.units, c.calibrated ? r.units : "", c.calibrated ? sizeof c.units : 1);
      c.name[sizeof c.name - 1] = '\0';
      c.units[sizeof c.units - 1] = '\0';
    }
    if (totals_due) {
      s.totals_ms = ms;
      std::snprintf(s.totals, sizeof s.totals, "Total Array C=%6.3f Bat Ch Cur=%6.3f Ifb=%6.3f I+10V=%6.3f",
                    shown_sum(totals_.total_array_c), shown_sum(totals_.bat_ch_cur), shown_sum(totals_.ifb),
                    shown_sum(totals_.i_plus_10v));
    }
  } else if (kind == FrameKind::status) {
    StatusField fields[kMaxStatusFields];
    const int n = status_frame_fields(buffer, frame_.length(), frame_.info(), sat, fields, kMaxStatusFields);
    // The status line is built in a text of its own, not over the frame's.
    FrameText line;
    decode_status_frame(buffer, frame_.length(), frame_.info(), sat, line, scratch_);
    std::lock_guard lk(state_m_);
    Satellite& s = satellites_[sat];
    s.status_ms = ms;
    std::snprintf(s.status, sizeof s.status, "%s", n > 0 ? line.text : "");
    std::copy(fields, fields + n, s.fields);
    s.field_count = n;
  } else if (const int up = frame_.uptime_at(); up >= 0) {
    // What the view's uptime line holds: at most 58 characters from "uptime", to the line end.
    const char* from = text.text + up;
    std::size_t n = strnlen(from, 58);
    if (const void* e = std::memchr(from, '\n', n)) n = static_cast<std::size_t>(static_cast<const char*>(e) - from);
    std::lock_guard lk(state_m_);
    Satellite& s = satellites_[sat];
    s.uptime_ms = ms;
    std::memcpy(s.uptime, from, n);
    s.uptime[n] = '\0';
  }
}

std::size_t Station::frames_since(uint64_t since, std::size_t max, std::string& out, uint64_t& first,
                                  uint64_t& next) const {
  std::lock_guard lk(ring_m_);
  const uint64_t newest = shown();
  first = newest >= kFrameRingSize ? newest - kFrameRingSize + 1 : 1;
  const uint64_t from = since < first ? first : since;
  std::size_t n = 0;
  next = from > newest ? newest + 1 : from;
  for (uint64_t seq = from; seq <= newest && n < max; ++seq) {
    const Slot& slot = ring_[seq % kFrameRingSize];
    if (n > 0) out += ',';
    out.append(slot.json, slot.len);
    ++n;
    next = seq + 1;
  }
  return n;
}

void Station::wait_stop(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lk(stop_m_);
  stop_cv_.wait_until(lk, until, [&] { return stopped(); });
}

bool Station::wait_frame(uint64_t after, std::chrono::steady_clock::time_point until) const {
  std::unique_lock lk(ring_m_);
  ring_cv_.wait_until(lk, until, [&] { return shown() >= after || stopped(); });
  return shown() >= after && !stopped();
}

std::string Station::telemetry_json(int sat) const {
  using nlohmann::json;
  std::lock_guard lk(state_m_);
  const Satellite& s = satellites_[sat];
  json channels = json::array();
  for (int ch = 0; ch < kChannelCount; ++ch) {
    const Cell& c = s.cells[ch];
    if (c.time_ms < 0) continue;
    json j = {{"channel", ch},
              {"raw", c.raw},
              {"cell", cp437_field(c.text, sizeof c.text)},
              {"time", c.time_ms}};
    if (c.calibrated) {
      j["name"] = cp437_field(c.name, sizeof c.name);
      j["value"] = std::isfinite(c.value) ? json(static_cast<double>(c.value)) : json(nullptr);
      j["units"] = cp437_field(c.units, sizeof c.units);
    } else {
      j["name"] = nullptr;
      j["value"] = nullptr;
      j["units"] = nullptr;
    }
    channels.push_back(std::move(j));
  }
  json fields = json::object();
  for (int i = 0; i < s.field_count; ++i) fields[s.fields[i].name] = s.fields[i].value;
  const json out = {
      {"satellite", satellite_name(sat)},
      {"telemetry", {{"time", time_or_null(s.telemetry_ms)}, {"channels", std::move(channels)}}},
      {"totals", {{"time", time_or_null(s.totals_ms)}, {"text", s.totals_ms < 0 ? json(nullptr) : json(s.totals)}}},
      {"status",
       {{"time", time_or_null(s.status_ms)},
        {"text", s.status_ms < 0 ? json(nullptr) : json(cp437_field(s.status, sizeof s.status))},
        {"fields", std::move(fields)}}},
      {"uptime",
       {{"time", time_or_null(s.uptime_ms)},
        {"text", s.uptime_ms < 0 ? json(nullptr) : json(cp437_field(s.uptime, sizeof s.uptime))}}},
  };
  return out.dump();
}

std::string Station::satellites_json() const {
  using nlohmann::json;
  json out = json::array();
  std::lock_guard lk(state_m_);
  for (int i = 0; i < kNoSatellite; ++i) {
    const Satellite& s = satellites_[i];
    out.push_back({{"name", satellite_name(i)},
                   {"telemetry", time_or_null(s.telemetry_ms)},
                   {"status", time_or_null(s.status_ms)},
                   {"uptime", time_or_null(s.uptime_ms)}});
  }
  return out.dump();
}

}  // namespace satcon::web
