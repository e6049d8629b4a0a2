// Bulk import into the archive: a 64 MiB time-stamped capture in memory (6 in 10 frames full
// 80-channel telemetry, 2 status, 2 uptime beacons) through the real deframer, frame text,
// satellite selection and channel values into an archive in a temporary directory; and the
// writer alone on ready-made frames, for scale.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "ax25/frame_text.h"
#include "support/frames.h"
#include "telemetry/satellite.h"
#include "tnc/kiss.h"

namespace {

using namespace satcon;

constexpr std::size_t kCaptureBytes = 64u << 20;
constexpr int kFirstPair = 20;

// Every satellite gets the same full table: 80 loaded channels.
class BenchCalibration final : public CalibrationSource {
 public:
  bool load_calibration(int, ChannelTable& table) override {
    table.clear();
    for (int ch = 0; ch < kChannelCount; ++ch) {
      ChannelRecord& r = table.records[ch];
      std::snprintf(r.name, sizeof r.name, "Channel %02X", ch);
      std::snprintf(r.units, sizeof r.units, "mA");
      r.a = -10.0f + static_cast<float>(ch);
      r.b = 0.25f;
      r.c = 0.001f;
      r.loaded = 1;
    }
    return true;
  }
};

// A pass is 100 frames of one satellite; 6 in 10 telemetry, 2 status, 2 uptime.
std::vector<uint8_t> make_capture() {
  std::vector<uint8_t> out;
  out.reserve(kCaptureBytes + 4096);
  int64_t t = 1700000000000;
  uint32_t seed = 1989;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int n = 0; out.size() < kCaptureBytes; ++n) {
    const int sat = (n / 100) % sim::kSatellites;
    const char* name = sim::kSatelliteNames[sat];
    const int ssid = sim::kSatelliteSsids[sat];
    support::Bytes frame;
    const int kind = n % 10;
    if (kind < 6) {
      support::Bytes pairs;
      for (int ch = 0; ch < kChannelCount; ++ch) {
        pairs.push_back(static_cast<uint8_t>(ch));
        pairs.push_back(static_cast<uint8_t>(next()));
      }
      frame = support::tlm(name, pairs, ssid, std::string_view("T01\0", 4));
    } else if (kind < 8) {
      char text[64];
      std::snprintf(text, sizeof text, "BCR CNT: %02X TXPWR:%02X %02X SB=%02X", next() & 0xFF, next() & 0x0F, next() & 3,
                    next() & 0x80);
      frame = support::ui(name, ssid, "STATUS", text);
    } else {
      char text[96];
      std::snprintf(text, sizeof text, "uptime is %u/%02u:%02u:%02u.  Resets: 1  Mode: A  Chksum: OK\r", n / 86400,
                    n / 3600 % 24, n / 60 % 60, n % 60);
      frame = support::ui(name, ssid, "BEACON", text);
    }
    uint8_t stamp[kiss_encoded_max(kKissTimestampBytes)];
    out.insert(out.end(), stamp, stamp + kiss_encode_timestamp(t, stamp));
    kiss_encode(frame.data(), frame.size(), kKissData, out);
    t += 1000;
  }
  return out;
}

// Stand-ins for the telemetry module's tlm_frame_values and status_frame_fields, by the same
// rules (pairs from byte 20, value = a + b*x + c*x*x as a float; the text status form's hex
// fields), until those are on main.
void add_frame_values(const FrameBuffer& buffer, int len, const ChannelTable& table, ArchivedFrame& frame) {
  for (int i = kFirstPair; i < len; i += 2) {
    const int ch = buffer.bytes[i];
    const uint8_t raw = buffer.bytes[i + 1];
    const ChannelRecord* rec = ch < kChannelCount && table.records[ch].loaded == 1 ? &table.records[ch] : nullptr;
    if (rec == nullptr) {
      add_channel_value(frame, ch, "", raw, false, 0.0f, "");
      continue;
    }
    const auto x = static_cast<float>(raw);
    const float y = ((rec->c * x) + rec->b) * x + rec->a;
    add_channel_value(frame, ch, std::string_view(rec->name, strnlen_bounded(rec->name, sizeof rec->name)), raw, true, y,
                      std::string_view(rec->units, strnlen_bounded(rec->units, sizeof rec->units)));
  }
}

unsigned hex_at(const FrameBuffer& buffer, int len, int at) {
  unsigned v = 0;
  for (int i = at; i < at + 2 && i < len; ++i) {
    const char c = static_cast<char>(buffer.bytes[i]);
    v = v * 16 + static_cast<unsigned>(c >= 'A' ? c - 'A' + 10 : c - '0');
  }
  return v;
}

void add_status_values(const FrameBuffer& buffer, int len, int info, ArchivedFrame& frame) {
  const unsigned bits = hex_at(buffer, len, info + 21);
  add_status_value(frame, "TXA", bits & 1);
  add_status_value(frame, "TXB", (bits >> 1) & 1);
  add_status_value(frame, "TX Pwr", hex_at(buffer, len, info + 18) & 0x0F);
  add_status_value(frame, "SbT", 1 - (hex_at(buffer, len, info + 27) >> 7));
  add_status_value(frame, "BCR", hex_at(buffer, len, info + 9));
}

struct TempArchive {
  std::string dir;
  TempArchive() {
    char tmpl[] = "/tmp/scbenchXXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TempArchive() { std::filesystem::remove_all(dir); }
  std::string path() const { return dir + "/bench.sqlite"; }
};

void BM_ImportCapture(benchmark::State& state) {
  const std::vector<uint8_t> capture = make_capture();
  uint64_t values = 0, frames = 0;
  for (auto _ : state) {
    TempArchive tmp;
    ArchiveWriter writer(tmp.path());
    CaptureReader reader(capture.data(), capture.size());
    BenchCalibration cal;
    ChannelTable table;
    table.clear();
    SatelliteState sats;
    FrameBuffer buffer;
    FrameText text;
    int info_ptr = -1;
    for (int len; (len = reader.next_frame(buffer)) > 0;) {
      ArchivedFrame frame;
      // The bytes as received, before formatting changes them.
      set_archived_bytes(frame, buffer.bytes, len);
      frame.time_ms = reader.frame_time_ms();
      frame.time_recorded = frame.time_ms != kNoTime;
      const FrameInfo fi = format_frame(buffer, len, text, info_ptr, static_cast<std::time_t>(frame.time_ms / 1000));
      select_satellite(text, sats, table, cal);
      if (find_text(text, ">TLM") >= 0) {
        frame.kind = ArchivedKind::telemetry;
        add_frame_values(buffer, len, table, frame);
      } else if (find_text(text, ">STATUS") >= 0 && fi.info >= 0) {
        frame.kind = ArchivedKind::status;
        add_status_values(buffer, len, fi.info, frame);
      } else {
        continue;
      }
      set_archive_text(frame.satellite, satellite_name(sats.current_satellite));
      values += frame.values.size();
      ++frames;
      writer.submit_or_wait(std::move(frame));
    }
    const ArchiveState s = writer.close(std::chrono::milliseconds(0));
    if (!s.ok || s.values_written != values || s.values_dropped != 0) {
      state.SkipWithError(("archive: " + s.reason).c_str());
      break;
    }
    state.counters["archive MiB"] = static_cast<double>(std::filesystem::file_size(tmp.path())) / (1 << 20);
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["capture MB/s"] =
      benchmark::Counter(static_cast<double>(capture.size()) * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
  state.counters["values"] = static_cast<double>(values) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ImportCapture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The writer alone: 2 million values in ready-made 80-value frames.
void BM_WriterOnly(benchmark::State& state) {
  std::vector<ArchivedFrame> frames;
  for (int n = 0; n < 25000; ++n) {
    ArchivedFrame& f = frames.emplace_back();
    f.time_ms = 1700000000000 + n * 1000;
    f.time_recorded = true;
    set_archive_text(f.satellite, "DOVE");
    std::vector<uint8_t> bytes(180, static_cast<uint8_t>(n));
    bytes[0] = static_cast<uint8_t>(n >> 8);
    set_archived_bytes(f, bytes.data(), static_cast<int>(bytes.size()));
    for (int ch = 0; ch < kChannelCount; ++ch) {
      add_channel_value(f, ch, "Channel " + std::to_string(ch), static_cast<unsigned>(n + ch) & 0xFF, true,
                        0.25f * static_cast<float>(n + ch), "mA");
    }
  }
  uint64_t values = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempArchive tmp;
    std::vector<ArchivedFrame> copy = frames;
    state.ResumeTiming();
    ArchiveWriter writer(tmp.path());
    for (ArchivedFrame& f : copy) writer.submit_or_wait(std::move(f));
    values += writer.close(std::chrono::milliseconds(0)).values_written;
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
