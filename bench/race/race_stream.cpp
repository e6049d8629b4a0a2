// The race's stream: simulated DOVE telemetry frames alternating with uptime beacons.
#include "race_stream.h"

#include <algorithm>
#include <cstdio>

#include "pacsat_store.h"
#include "sim.h"

namespace satcon::race {

namespace {

constexpr int kDove = 1, kWeber = 2;
constexpr std::size_t kTelemetryHeader = 4;  // "Tnn" and a 0 before the channel/raw pairs

Header header_of(int sat, const std::string& dest, int dest_ssid = 0) {
  const std::string call = sim::kSatelliteNames[sat];
  const int ssid = sim::kSatelliteSsids[sat];
  Header h;
  h.monitor = call + "-" + "0123456789ABCDEF"[ssid] + ">" + dest + "-" + "0123456789ABCDEF"[dest_ssid] + " ";
  h.tnc2 = "[0] " + call + (ssid ? "-" + std::to_string(ssid) : "") + ">" + dest +
           (dest_ssid ? "-" + std::to_string(dest_ssid) : "") + ":";
  return h;
}

// How kissutil writes the bytes of a text: control bytes as <0xNN>.
std::string tnc2_escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) {
      char e[8];
      std::snprintf(e, sizeof e, "<0x%02x>", c);
      out += e;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// An uptime beacon in the simulator's words; `k` makes each one different.
sim::Frame beacon(int sat, uint32_t k) {
  sim::Frame f;
  f.dst = {"BEACON", 0};
  f.src = {sim::kSatelliteNames[sat], sim::kSatelliteSsids[sat]};
  // Ten days and more: two digits of days, so a beacon is 81 bytes.
  const uint32_t up = 10 * 86400 + 7 * k;
  char text[96];
  std::snprintf(text, sizeof text, "uptime is %u/%02u:%02u:%02u.  Resets: %u  Mode: %c  Wdog: %02X  Chksum: OK\r",
                up / 86400, up / 3600 % 24, up / 60 % 60, up % 60, 1 + k % 7, "ABJ"[k % 3], k & 0xFF);
  f.info.assign(text, text + std::char_traits<char>::length(text));
  return f;
}

// The information text up to its first 0 or CR, as both clients show it before any escape.
std::string shown_info(const std::vector<uint8_t>& info) {
  auto end = std::find_if(info.begin(), info.end(), [](uint8_t b) { return b == 0 || b == '\r'; });
  return std::string(info.begin(), end);
}

}  // namespace

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::alternating: return "alternating";
    case Shape::one_satellite: return "one-satellite";
    case Shape::half_broadcast: return "half-broadcast";
  }
  return "?";
}

Stream build_stream(Shape shape, int frames, uint32_t seed) {
  Stream s;
  s.shape = shape;
  const int beacon_sat = shape == Shape::one_satellite ? kDove : kWeber;
  const bool broadcasts = shape == Shape::half_broadcast;
  s.headers = {header_of(kDove, "TLM"), broadcasts ? header_of(kWeber, "QST", 1) : header_of(beacon_sat, "BEACON")};
  // Pieces of 70 bytes keep a file broadcast as long as a telemetry frame.
  sim::Broadcaster store(kWeber, sim::demo_store(kWeber), 70);
  s.frames.reserve(static_cast<std::size_t>(std::max(frames, 0)));
  s.bytes.reserve(static_cast<std::size_t>(std::max(frames, 0)) * 100);
  s.shortest = SIZE_MAX;

  sim::PassGenerator gen(seed, {kDove});
  std::vector<uint8_t> kiss;
  for (int i = 0; i < frames; ++i) {
    sim::Frame f;
    FrameExpect e;
    if (i % 2 == 0) {
      sim::SimFrame t;
      do t = gen.next();
      while (t.kind != sim::Kind::telemetry);
      f = std::move(t.frame);
      f.info.resize(std::min(f.info.size(), kTelemetryHeader + 2 * kTelemetryPairs));
      e.header = 0;
    } else if (broadcasts) {
      f = store.next();
      e.header = 1;
    } else {
      f = beacon(beacon_sat, static_cast<uint32_t>(i / 2));
      e.header = 1;
    }
    e.info = shown_info(f.info);
    if (broadcasts && e.header == 1) e.tnc2_info = tnc2_escaped(e.info);
    kiss.clear();
    sim::kiss_encode(sim::build_frame(f), kiss);
    s.bytes.append(kiss.begin(), kiss.end());
    s.shortest = std::min(s.shortest, kiss.size());
    s.longest = std::max(s.longest, kiss.size());
    s.frames.push_back(std::move(e));
  }
  if (s.frames.empty()) s.shortest = 0;
  return s;
}

OutputCounter::OutputCounter(const Stream& stream, OutputForm form) : stream_(stream), form_(form) {}

void OutputCounter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      line(bytes.substr(0, nl));
    } else {
      partial_.append(bytes.substr(0, nl));
      line(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
}

void OutputCounter::line(std::string_view l) {
  auto monitor_header = [&](const Header& header) {
    // The header and the 24-character time line ("Tue Jan 01 00:00:00 1970") share one line.
    return l.starts_with(header.monitor) && l.size() == header.monitor.size() + 24;
  };
  if (form_ == OutputForm::monitor_text && pending_ >= 0) {
    const int h = pending_;
    pending_ = -1;
    // A frame whose information is empty (a directory broadcast's flags 0) has no information
    // line: the next frame's header follows at once.
    const bool empty_next = !broken_ && static_cast<std::size_t>(in_order_) < stream_.frames.size() &&
                            stream_.frames[static_cast<std::size_t>(in_order_)].info.empty();
    bool header_now = false;
    for (const Header& header : stream_.headers) header_now = header_now || monitor_header(header);
    if (!(empty_next && header_now)) {
      seen(h, l);
      return;
    }
    seen(h, "");
  }
  for (std::size_t h = 0; h < stream_.headers.size(); ++h) {
    const Header& header = stream_.headers[h];
    if (form_ == OutputForm::tnc2_lines && l.starts_with(header.tnc2)) {
      seen(static_cast<int>(h), l.substr(header.tnc2.size()));
      return;
    }
    if (form_ == OutputForm::monitor_text && monitor_header(header)) {
      pending_ = static_cast<int>(h);
      return;
    }
  }
}

void OutputCounter::seen(int header, std::string_view info_line) {
  ++frames_;
  if (broken_) return;
  bool match = false;
  if (static_cast<std::size_t>(in_order_) < stream_.frames.size()) {
    const FrameExpect& e = stream_.frames[static_cast<std::size_t>(in_order_)];
    const std::string_view info = e.info;
    // kissutil goes on with the 0 or CR that ended the text, escaped as "<0x00>" or "<0x0d>".
    const std::string_view tnc2 = e.tnc2_info ? std::string_view(*e.tnc2_info) : info;
    match = e.header == header &&
            (form_ == OutputForm::monitor_text
                 ? info_line == info
                 : info_line.starts_with(tnc2) && info_line.substr(tnc2.size()).starts_with("<0x"));
  }
  if (match) ++in_order_;
  else broken_ = true;
}

}  // namespace satcon::race
