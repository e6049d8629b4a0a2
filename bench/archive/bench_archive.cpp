// Bulk import into the archive: a 64 MiB time-stamped capture in memory (6 in 10 frames full
// 80-channel telemetry, 2 status, 2 uptime beacons) through the real deframer, frame text,
// satellite selection and channel values into an archive in a temporary directory; the same
// capture as a file through `satcon-decode --archive`; and the writer alone on ready-made
// frames, for scale.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "ax25/frame.h"
#include "console/recorder.h"
#include "kiss/kiss.h"
#include "support/calibration.h"
#include "support/frames.h"
#include "telemetry/telemetry.h"

namespace {

using namespace satcon;

constexpr std::size_t kCaptureBytes = 64u << 20;

// A calibration file of 80 loaded channels.
std::string full_calibration_file() {
  std::string file;
  for (int ch = 0; ch < kChannelCount; ++ch) {
    file += support::cal_line(ch, "Channel " + std::to_string(ch), -10.0 + ch, 0.25, 0.001, "mA");
  }
  return file;
}

// Every satellite gets the same full table, 80 loaded channels, made once as the cache of an
// unchanged file keeps it.
class BenchCalibration final : public CalibrationSource {
 public:
  BenchCalibration() : table_(std::make_unique<ChannelTable>()) { parse_calibration(full_calibration_file(), *table_); }
  ChannelTable* load_calibration(int) override { return table_.get(); }
  const std::string& failure() const override { return failure_; }

 private:
  std::unique_ptr<ChannelTable> table_;
  std::string failure_;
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
    auto writer = ArchiveWriter::open(tmp.path());
    CaptureReader reader(capture.data(), capture.size());
    BenchCalibration cal;
    ChannelTable* table = &empty_channel_table();
    SatelliteState sats;
    FrameBuffer buffer;
    FrameText text;
    int info_ptr = -1;
    ArchivedFrame frame;
    ArchiveTableLabels<ChannelTable> labels;
    for (int len; (len = reader.next_frame(buffer)) > 0;) {
      frame.clear_values();
      // The bytes as received, before formatting changes them.
      set_archived_bytes(frame, buffer.bytes, len);
      frame.time_ms = reader.frame_time_ms();
      frame.time_recorded = frame.time_ms != kNoTime;
      const FrameInfo fi = format_frame(buffer, len, text, info_ptr, static_cast<std::time_t>(frame.time_ms / 1000));
      select_satellite(text, sats, table, cal);
      if (find_text(text, ">TLM") >= 0) {
        frame.kind = ArchivedKind::telemetry;
        TlmValue v[kMaxTlmPairs];
        add_tlm_values(frame, labels, *table, v, tlm_frame_values(buffer, len, *table, v, kMaxTlmPairs));
      } else if (find_text(text, ">STATUS") >= 0 && fi.info >= 0) {
        frame.kind = ArchivedKind::status;
        StatusField f[kMaxStatusFields];
        const int n = status_frame_fields(buffer, len, fi.info, sats.current_satellite, f, kMaxStatusFields);
        add_status_fields(frame, f, n);
      } else {
        continue;
      }
      set_archive_text(frame.satellite, satellite_name(sats.current_satellite));
      values += frame.values.size();
      ++frames;
      writer->submit_or_wait(frame);
    }
    writer->close(std::chrono::milliseconds(0));
    const ArchiveState s = writer->state();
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

bool write_whole(const std::string& path, const void* data, std::size_t n) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, n, f) == n;
  return std::fclose(f) == 0 && ok;
}

// The product: `satcon-decode --archive db.sqlite --format none capture` as a user runs it, the
// capture a file in the page cache and the four calibration files the full table. The values
// are the binary's own count of what it wrote, from its summary line.
void BM_DecodeBinaryImport(benchmark::State& state) {
  const std::vector<uint8_t> capture = make_capture();
  TempArchive tmp;
  const std::string capture_path = tmp.dir + "/capture.kiss";
  const std::string cal = full_calibration_file();
  bool ready = write_whole(capture_path, capture.data(), capture.size());
  for (int sat = 0; sat < sim::kSatellites; ++sat)
    ready = ready && write_whole(tmp.dir + "/" + sim::kSatelliteNames[sat], cal.data(), cal.size());
  if (!ready) {
    state.SkipWithError("cannot write the capture");
    return;
  }
  uint64_t values = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::remove(tmp.path().c_str());
    const std::string err_path = tmp.dir + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string db = tmp.path();
    const char* argv[] = {SATCON_DECODE_BINARY, "--archive", db.c_str(), "--format", "none", "--quiet",
                          "--cal-dir", tmp.dir.c_str(), capture_path.c_str(), nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("satcon-decode failed");
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // "satcon-decode: archive: F frames and V values written, ..."
    std::string err(4096, '\0');
    std::FILE* f = std::fopen(err_path.c_str(), "r");
    err.resize(f != nullptr ? std::fread(err.data(), 1, err.size(), f) : 0);
    if (f != nullptr) std::fclose(f);
    unsigned long long frames = 0, written = 0;
    const std::size_t at = err.find("archive: ");
    if (at == std::string::npos ||
        std::sscanf(err.c_str() + at, "archive: %llu frames and %llu values written", &frames, &written) != 2 ||
        err.find(", 0 values lost") == std::string::npos) {
      state.SkipWithError(("unexpected summary: " + err).c_str());
      break;
    }
    values += written;
    state.counters["archive MiB"] = static_cast<double>(std::filesystem::file_size(tmp.path())) / (1 << 20);
  }
  if (seconds > 0) {
    state.counters["values/s"] = static_cast<double>(values) / seconds;
    state.counters["capture MB/s"] =
        static_cast<double>(capture.size()) * static_cast<double>(state.iterations()) / 1e6 / seconds;
  }
  state.counters["values"] = static_cast<double>(values) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DecodeBinaryImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The writer alone: 2 million values in ready-made 80-value frames sharing one list of names,
// as the frames of one calibration table do.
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
    if (n > 0) f.labels = frames[0].labels;
    for (int ch = 0; ch < kChannelCount; ++ch) {
      if (n == 0) {
        add_channel_value(f, ch, "Channel " + std::to_string(ch), 0, true, 0, "mA");
        f.values.pop_back();
      }
      ArchivedValue& v = f.values.emplace_back();
      v.channel = static_cast<int16_t>(ch);
      v.label = static_cast<uint16_t>(ch);
      v.raw = static_cast<unsigned>(n + ch) & 0xFF;
      v.calibrated = true;
      v.value = 0.25f * static_cast<float>(n + ch);
    }
  }
  uint64_t values = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempArchive tmp;
    state.ResumeTiming();
    auto writer = ArchiveWriter::open(tmp.path());
    for (const ArchivedFrame& f : frames) writer->submit_or_wait(f);
    writer->close(std::chrono::milliseconds(0));
    values += writer->state().values_written;
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A live DOVE telemetry frame as the console takes it from the line: 43 channel/raw pairs, no
// recorded time.
constexpr int kLivePairs = 43;
support::Bytes live_telemetry_frame() {
  support::Bytes pairs;
  for (int ch = 0; ch < kLivePairs; ++ch) {
    pairs.push_back(static_cast<uint8_t>(ch));
    pairs.push_back(static_cast<uint8_t>(ch * 5));
  }
  return support::tlm("DOVE", pairs, 1, std::string_view("T01\0", 4));
}

// What archiving adds to the console's monitor pass for each telemetry frame: the record and its
// 43 values handed to the writer (whose thread takes them meanwhile), against keeping the
// chart's values alone.
void recorder_telemetry(benchmark::State& state, bool archive) {
  TempArchive tmp;
  ArchiveOptions o;
  o.max_waiting_values = 1u << 30;  // measured: the handover, never the drop
  std::unique_ptr<ArchiveWriter> writer = archive ? ArchiveWriter::open(tmp.path(), o).take() : nullptr;
  Recorder recorder(writer.get());
  BenchCalibration cal;
  ChannelTable& table = *cal.load_calibration(0);
  const support::Bytes bytes = live_telemetry_frame();
  FrameBuffer received;
  std::memcpy(received.bytes, bytes.data(), bytes.size());
  const int len = static_cast<int>(bytes.size());
  // The frame and its values as the pipeline hands them to the recorder, made once.
  Frame frame;
  frame.read(received, len, 1700000000000, false, true);
  TlmValue values[kMaxTlmPairs];
  DecodedFrame decoded;
  decoded.kind = FrameKind::telemetry;
  decoded.satellite = kDove;
  decoded.table = &table;
  decoded.values = values;
  decoded.value_count = tlm_frame_values(frame.formatted(), len, table, values, kMaxTlmPairs);
  for (auto _ : state) recorder.frame(frame, decoded);
  state.SetItemsProcessed(state.iterations());
  if (writer) writer->close(std::chrono::milliseconds(0));
}
void BM_RecorderTelemetry(benchmark::State& state) { recorder_telemetry(state, false); }
void BM_RecorderTelemetryArchive(benchmark::State& state) { recorder_telemetry(state, true); }
BENCHMARK(BM_RecorderTelemetry)->Iterations(200000);
BENCHMARK(BM_RecorderTelemetryArchive)->Iterations(200000);

// The writer's own pace on live frames as the console hands them over: 200,000 frames queued,
// timed until all are committed, the closing checkpoint left out.
void BM_WriterLive(benchmark::State& state) {
  BenchCalibration cal;
  const ChannelTable& table = *cal.load_calibration(0);
  const support::Bytes bytes = live_telemetry_frame();
  FrameBuffer buffer;
  std::memcpy(buffer.bytes, bytes.data(), bytes.size());
  const int len = static_cast<int>(bytes.size());
  TlmValue values[kMaxTlmPairs];
  const int n = tlm_frame_values(buffer, len, table, values, kMaxTlmPairs);
  ArchiveTableLabels<ChannelTable> labels;
  ArchivedFrame f;
  start_archived_frame(f, ArchivedKind::telemetry, "DOVE", bytes.data(), len, 0, false);
  add_tlm_values(f, labels, table, values, n);
  if (n != kLivePairs) {
    state.SkipWithError("the frame does not decode to its pairs");
    return;
  }
  constexpr int kFrames = 200000;
  uint64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempArchive tmp;
    auto writer = ArchiveWriter::open(tmp.path()).take();
    state.ResumeTiming();
    for (int k = 0; k < kFrames; ++k) {
      f.time_ms = 1700000000000 + k * 5;
      writer->submit_or_wait(f);
    }
    writer->flush(std::chrono::minutes(5));
    state.PauseTiming();
    writer->close(std::chrono::milliseconds(0));
    written += writer->state().values_written;
    writer.reset();
    state.ResumeTiming();
  }
  state.counters["values/s"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(written) / n, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterLive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
