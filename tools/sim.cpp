// The simulated TNC's frames.
//
// A pass is planned when it starts: the satellite's telemetry, status and uptime frames spread
// over a ground station's connected session and some unconnected traffic. Telemetry and status
// values are made when their frame is sent, from the simulated time, so they drift as the
// satellite spins (array currents), heats and cools (temperatures) and cycles its battery.
// Simulated time advances by each frame's air time at 4800 baud whatever the real pacing, so
// a seed gives the same bytes at any speed.
#include "sim.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "kiss/kiss.h"

namespace satcon::sim {

namespace {

constexpr double kBytesPerSecond = 480.0;  // 4800 baud, 10 bits a byte
constexpr char kHex[] = "0123456789ABCDEF";

// Channels with a meaning for the totals: battery discharge, the six array panels, the bus,
// battery charge.
constexpr int kBatDischarge = 0x23, kArrayFirst = 0x26, kArrayLast = 0x2B, kBus = 0x2D,
              kBatCharge = 0x2E;

std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

void put_address(std::vector<uint8_t>& out, const Address& a, bool last, bool digi) {
  for (std::size_t i = 0; i < 6; ++i) {
    char c = i < a.call.size() ? a.call[i] : ' ';
    out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(c) << 1));
  }
  // Reserved bits 6-5 set as stations send them; bit 7 is the command bit for the destination
  // and the has-been-repeated bit for a digipeater.
  uint8_t ssid = static_cast<uint8_t>(0x60 | ((a.ssid & 0x0F) << 1) | (last ? 1 : 0));
  if (digi && a.repeated) ssid = static_cast<uint8_t>(ssid | 0x80);
  out.push_back(ssid);
}

std::vector<uint8_t> build_frame(const Frame& f) {
  std::vector<uint8_t> out;
  out.reserve(16 + 7 * f.digis.size() + f.info.size());
  put_address(out, f.dst, false, false);
  put_address(out, f.src, f.digis.empty(), false);
  for (std::size_t i = 0; i < f.digis.size(); ++i) put_address(out, f.digis[i], i + 1 == f.digis.size(), true);
  out.push_back(f.control);
  if (f.pid >= 0) out.push_back(static_cast<uint8_t>(f.pid));
  out.insert(out.end(), f.info.begin(), f.info.end());
  return out;
}

void kiss_encode(const std::vector<uint8_t>& frame, std::vector<uint8_t>& out) {
  satcon::kiss_encode(frame.data(), frame.size(), kKissData, out);
}

uint8_t i_control(int nr, bool pf, int ns) {
  return static_cast<uint8_t>(((nr & 7) << 5) | (pf ? 0x10 : 0) | ((ns & 7) << 1));
}

uint8_t s_control(uint8_t kind, int nr, bool pf) {
  return static_cast<uint8_t>(((nr & 7) << 5) | (pf ? 0x10 : 0) | (kind & 0x0F));
}

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::telemetry: return "telemetry";
    case Kind::status: return "status";
    case Kind::uptime: return "uptime";
    case Kind::beacon: return "beacon";
    case Kind::digipeated_ui: return "digipeated_ui";
    case Kind::i_frame: return "i_frame";
    case Kind::rr: return "rr";
    case Kind::rnr: return "rnr";
    case Kind::rej: return "rej";
    case Kind::sabm: return "sabm";
    case Kind::ua: return "ua";
    case Kind::disc: return "disc";
    case Kind::dm: return "dm";
    case Kind::frmr: return "frmr";
  }
  return "?";
}

bool parse_satellites(const std::string& list, std::vector<int>& out) {
  out.clear();
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int found = -1;
    for (int i = 0; i < kSatellites; ++i) {
      if (name == kSatelliteNames[i]) found = i;
    }
    if (found < 0) return false;
    if (std::find(out.begin(), out.end(), found) == out.end()) out.push_back(found);
    start = end + 1;
  }
  return !out.empty();
}

PassGenerator::PassGenerator(uint32_t seed, std::vector<int> satellites)
    : rng_(seed), sats_(std::move(satellites)) {
  if (sats_.empty()) sats_ = {0, 1, 2, 3};
  for (int s = 0; s < kSatellites; ++s) {
    uptime_base_[s] = 86400u * (20 + draw() % 400) + draw() % 86400u;
    seq_[s] = static_cast<uint16_t>(draw() & 0xFF);
    for (double& p : phase_[s]) p = 2 * std::numbers::pi * (draw() / 4294967296.0);
  }
}

SimFrame PassGenerator::telemetry() {
  SimFrame f;
  f.kind = Kind::telemetry;
  f.satellite = sat_;
  f.frame.dst = {"TLM", 0};
  f.frame.src = {kSatelliteNames[sat_], kSatelliteSsids[sat_]};
  uint16_t seq = seq_[sat_]++;
  // Header: frame type and counter as text, then a 0 so that the text view stops there and
  // no raw byte 0Dh among the pairs is read as a carriage return.
  f.frame.info = {'T', static_cast<uint8_t>(kHex[(seq >> 4) & 0xF]), static_cast<uint8_t>(kHex[seq & 0xF]), 0};

  const double two_pi = 2 * std::numbers::pi;
  // Noise from the engine's own output: the library's distributions differ between libraries.
  auto noise = [this] { return static_cast<double>(static_cast<int>(draw() % 5) - 2); };
  const double* ph = phase_[sat_];
  const double spin = two_pi * t_ / 40.0;  // a 40 s spin sweeps the sun over the side panels
  auto raw = [&](int ch) -> double {
    if (ch == kBatDischarge) return 60 + 30 * std::sin(two_pi * t_ / 400 + ph[ch]);
    if (ch >= kArrayFirst && ch <= kArrayLast) {
      int panel = ch - kArrayFirst;
      if (panel < 4) return std::max(0.0, 180 * std::cos(spin + panel * std::numbers::pi / 2)) + 2;
      return 60 + 40 * std::sin(two_pi * t_ / 1200 + (panel == 4 ? 0 : std::numbers::pi));
    }
    if (ch == kBus) return 140 + 20 * std::sin(two_pi * t_ / 500 + ph[ch]);
    if (ch == kBatCharge) return 50 + 40 * std::sin(two_pi * t_ / 400 + ph[ch]);
    if (ch < 10 || ch >= 47) return 130 + 20 * std::sin(two_pi * t_ / 600 + ph[ch]);  // temperatures
    if (ch < 20 || ch == 36 || ch == 44) return 190 + 8 * std::sin(two_pi * t_ / 900 + ph[ch]);  // voltages
    return 80 + 40 * std::sin(two_pi * t_ / 300 + ph[ch]);
  };
  for (int ch = 0; ch < kSatelliteChannels[sat_]; ++ch) {
    double v = std::clamp(std::round(raw(ch) + noise()), 0.0, 255.0);
    uint8_t value = static_cast<uint8_t>(v);
    f.channels.emplace_back(static_cast<uint8_t>(ch), value);
    f.frame.info.push_back(static_cast<uint8_t>(ch));
    f.frame.info.push_back(value);
  }
  return f;
}

SimFrame PassGenerator::status() {
  SimFrame f;
  f.kind = Kind::status;
  f.satellite = sat_;
  f.frame.dst = {"STATUS", 0};
  f.frame.src = {kSatelliteNames[sat_], kSatelliteSsids[sat_]};
  StatusValues& v = f.status;
  v.bcr = static_cast<uint8_t>(0x40 + static_cast<int>(t_ / 30) % 0x40);
  v.tx_power = static_cast<uint8_t>(8 + draw() % 8);
  v.tx_bits = static_cast<uint8_t>(draw() % 4);
  v.sbt = static_cast<uint8_t>((draw() % 2) ? 0x80 : 0x00);
  v.lp = static_cast<uint8_t>(draw() % 16);
  v.hi = static_cast<uint8_t>(draw() % 16);
  v.bt = static_cast<uint8_t>(draw() % 0x40);
  v.scr = static_cast<uint8_t>(draw() % 16);
  v.wc = static_cast<uint8_t>(draw() % 0x80);
  if (sat_ == 0) {
    // Binary form: the fields at their frame offsets (information field from offset 16), a
    // 0 after the header as in telemetry frames.
    std::vector<uint8_t>& info = f.frame.info;
    info.assign(24, 0);
    uint16_t seq = seq_[sat_]++;
    info[0] = 'S';
    info[1] = static_cast<uint8_t>(kHex[(seq >> 4) & 0xF]);
    info[2] = static_cast<uint8_t>(kHex[seq & 0xF]);
    for (std::size_t i = 4; i < info.size(); ++i) info[i] = static_cast<uint8_t>(draw());
    info[23 - 16] = v.bcr;
    info[26 - 16] = static_cast<uint8_t>((info[26 - 16] & 0xF0) | v.tx_power);
    info[27 - 16] = v.tx_bits;
    info[29 - 16] = static_cast<uint8_t>((info[29 - 16] & 0x7F) | v.sbt);
    info[32 - 16] = v.lp;
    info[33 - 16] = v.hi;
    info[34 - 16] = v.bt;
    info[35 - 16] = v.scr;
    info[36 - 16] = v.wc;
  } else {
    // Text form: two hex digits at information offsets 9, 18, 21 and 27.
    char text[64];
    std::snprintf(text, sizeof text, "BCR CNT: %02X TXPWR:%02X %02X SB=%02X BATT OK\r", v.bcr, v.tx_power,
                  v.tx_bits, v.sbt);
    f.frame.info = text_bytes(text);
  }
  return f;
}

SimFrame PassGenerator::uptime() {
  SimFrame f;
  f.kind = Kind::uptime;
  f.satellite = sat_;
  f.frame.dst = {"BEACON", 0};
  f.frame.src = {kSatelliteNames[sat_], kSatelliteSsids[sat_]};
  uint32_t up = uptime_base_[sat_] + static_cast<uint32_t>(t_);
  // Longer than the 58 characters the view shows, so its line end stays out of sight.
  char text[96];
  std::snprintf(text, sizeof text, "uptime is %u/%02u:%02u:%02u.  Resets: %u  Mode: %c  Wdog: %02X  Chksum: OK\r",
                up / 86400, up / 3600 % 24, up / 60 % 60, up % 60, 1 + uptime_base_[sat_] % 7, "ABJ"[sat_ % 3],
                static_cast<unsigned>(draw() & 0xFF));
  f.frame.info = text_bytes(text);
  return f;
}

void PassGenerator::plan_pass() {
  sat_ = sats_[sat_pos_];
  sat_pos_ = (sat_pos_ + 1) % sats_.size();
  const Address sat{kSatelliteNames[sat_], kSatelliteSsids[sat_]};
  // The ground station of the session has a short (five-character) callsign.
  const Address ground{"N0SIM", static_cast<int>(draw() % 10)};
  const Address other{"N0CALL", 7};

  std::vector<SimFrame> events;
  auto add = [&](Kind kind, const Address& from, const Address& to, uint8_t control, int pid,
                 const std::string& info) {
    SimFrame f;
    f.kind = kind;
    f.satellite = sat_;
    f.frame.src = from;
    f.frame.dst = to;
    f.frame.control = control;
    f.frame.pid = pid;
    f.frame.info = text_bytes(info);
    events.push_back(std::move(f));
  };
  const char* file = sat_ == 0 ? "files" : "bulletins";
  add(Kind::beacon, sat, {"QST", 0}, kUi, 0xF0,
      std::string(kSatelliteNames[sat_]) + " bulletin: ground stations welcome.\r");
  add(Kind::sabm, ground, sat, static_cast<uint8_t>(kSabm | 0x10), -1, "");
  add(Kind::ua, sat, ground, static_cast<uint8_t>(kUa | 0x10), -1, "");
  add(Kind::i_frame, ground, sat, i_control(0, false, 0), 0xF0, "DIR\r");
  add(Kind::i_frame, sat, ground, i_control(1, false, 0), 0xF0, std::string("Directory of ") + file + ":\r");
  add(Kind::rr, ground, sat, s_control(kRr, 1, false), -1, "");
  add(Kind::i_frame, sat, ground, i_control(1, false, 1), 0xF0, "  0A31 KEPS.TXT   2048\r  0A32 NEWS.TXT    512\r");
  add(Kind::rnr, ground, sat, s_control(kRnr, 2, false), -1, "");
  add(Kind::sabm, other, sat, kSabm, -1, "");
  add(Kind::dm, sat, other, kDm, -1, "");
  add(Kind::rr, ground, sat, s_control(kRr, 2, true), -1, "");
  add(Kind::rej, ground, sat, s_control(kRej, 2, false), -1, "");
  add(Kind::i_frame, sat, ground, i_control(1, false, 2), 0xF0, "2 entries\r");
  add(Kind::digipeated_ui, {"N1SIM", 2}, {"CQ", 0}, kUi, 0xF0, "Hello via the relay\r");
  events.back().frame.digis = {{"RELAY", 1, true}, {"WIDE2", 2, false}};
  add(Kind::frmr, sat, ground, kFrmr, -1, std::string("\x0F\x44\x01", 3));
  add(Kind::disc, ground, sat, static_cast<uint8_t>(kDisc | 0x10), -1, "");
  add(Kind::ua, sat, ground, static_cast<uint8_t>(kUa | 0x10), -1, "");

  // Telemetry (generated when sent) between the other frames; status and uptime now and then.
  auto slot = [](Kind k) {
    SimFrame f;
    f.kind = k;
    return f;
  };
  std::vector<SimFrame> pass = {slot(Kind::telemetry), slot(Kind::uptime), slot(Kind::status)};
  for (std::size_t i = 0; i < events.size(); ++i) {
    int tlm = 1 + static_cast<int>(draw() % 2);
    for (int k = 0; k < tlm; ++k) pass.push_back(slot(Kind::telemetry));
    pass.push_back(std::move(events[i]));
    if (i % 6 == 5) pass.push_back(slot(Kind::status));
    if (i == events.size() / 2) pass.push_back(slot(Kind::uptime));
  }
  pass.push_back(slot(Kind::telemetry));
  pass.push_back(slot(Kind::status));
  std::reverse(pass.begin(), pass.end());
  planned_ = std::move(pass);
}

SimFrame PassGenerator::next() {
  if (planned_.empty()) plan_pass();
  SimFrame f = std::move(planned_.back());
  planned_.pop_back();
  switch (f.kind) {
    case Kind::telemetry: f = telemetry(); break;
    case Kind::status: f = status(); break;
    case Kind::uptime: f = uptime(); break;
    default: break;
  }
  // Air time of the frame and its KISS framing, then a short gap; the frame is heard at the end
  // of its air time.
  t_ += (static_cast<double>(build_frame(f.frame).size()) + 4) / kBytesPerSecond;
  f.time_s = t_;
  t_ += 0.05;
  return f;
}

}  // namespace satcon::sim
