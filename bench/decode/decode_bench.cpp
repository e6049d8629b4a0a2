// satcon-decode over a 64 MiB capture of simulated passes in the page cache, written to
// /dev/null: the deframer alone, each output format, the JSON and CSV libraries weighed against
// the hand-written writers on the same decoded frames, and the peak memory of the real binary
// over 1 GB of input.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/compile.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "decode/decode.h"
#include "decode/records.h"
#include "kiss/kiss.h"
#include "sim.h"
#include "support/files.h"
#include "support/frames.h"
#include "telemetry/telemetry.h"

namespace {

using namespace satcon;

constexpr std::size_t kCaptureBytes = 64u << 20;
constexpr int64_t kClockMs = 603439628250;

// The captures: the simulator's passes of all four satellites as a TNC would deliver them
// (mix 0: telemetry is four fifths of the bytes), and the same with only one telemetry frame
// in four kept (mix 1), for traffic that is less telemetry.
struct Capture {
  support::TempDir dir;
  std::string path;
  std::size_t bytes = 0;
  long frames = 0;
  explicit Capture(int mix) {
    sim::PassGenerator gen(2024);
    std::vector<uint8_t> data;
    data.reserve(kCaptureBytes + 1024);
    long telemetry = 0;
    while (data.size() < kCaptureBytes) {
      const sim::SimFrame f = gen.next();
      if (mix == 1 && f.kind == sim::Kind::telemetry && telemetry++ % 4 != 0) continue;
      sim::kiss_encode(sim::build_frame(f.frame), data);
      ++frames;
    }
    bytes = data.size();
    path = dir.file("capture.kiss");
    if (!dir.write("capture.kiss", support::as_string(data))) std::abort();
  }
};

const Capture& capture(int mix = 0) {
  static const Capture c0(0);
  if (mix == 0) return c0;
  static const Capture c1(1);
  return c1;
}

std::string cal_dir() { return std::string(SATCON_SOURCE_DIR) + "/examples"; }

// Bytes per second of the deframer alone over each capture, for the ratios.
double g_deframer_rate[2] = {};

void set_rates(benchmark::State& state, long frames, int mix = 0) {
  const Capture& c = capture(mix);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// Reads every frame of the capture file, calling f(buffer, len) on each; gives the count.
template <typename F>
long each_frame(F&& f, int mix = 0) {
  CaptureReader reader;
  const int fd = ::open(capture(mix).path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !reader.open_fd(fd)) std::abort();
  FrameBuffer buffer;
  long n = 0;
  for (int len; (len = reader.next_frame(buffer)) >= 0; ++n) f(buffer, len);
  reader.close();
  return n;
}

// Arg: the mix.
void BM_Deframer(benchmark::State& state) {
  const int mix = static_cast<int>(state.range(0));
  capture(mix);  // made before the timing
  long frames = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    frames += each_frame([](FrameBuffer& b, int len) { benchmark::DoNotOptimize(b.bytes[len - 1]); }, mix);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  set_rates(state, frames, mix);
  g_deframer_rate[mix] = static_cast<double>(state.iterations() * capture(mix).bytes) / seconds;
}
BENCHMARK(BM_Deframer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// The product: decode_inputs of the file to /dev/null, as the binary runs it. Args: the format
// (text, json, csv, hex) and the mix.
void BM_Decode(benchmark::State& state) {
  const auto format = static_cast<OutputFormat>(state.range(0));
  const int mix = static_cast<int>(state.range(1));
  static const char* const kNames[] = {"text", "json", "csv", "hex"};
  state.SetLabel(std::string(kNames[state.range(0)]) + (mix == 0 ? "" : ", less telemetry"));
  capture(mix);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  DecodeOptions o;
  o.format = format;
  o.cal_dir = cal_dir();
  o.inputs = {capture(mix).path};
  FixedClock clock;
  clock.set_ms(kClockMs);
  DecodeEnv env{clock};
  env.out_fd = null_fd;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (decode_inputs(o, env) != 0) state.SkipWithError("decode failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  ::close(null_fd);
  set_rates(state, static_cast<long>(state.iterations()) * capture(mix).frames, mix);
  if (g_deframer_rate[mix] > 0 && seconds > 0) {
    const double rate = static_cast<double>(state.iterations() * capture(mix).bytes) / seconds;
    state.counters["of_deframer"] = rate / g_deframer_rate[mix];
  }
}
BENCHMARK(BM_Decode)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// ---- The libraries against the hand-written writers ----

// What every writer needs of a frame, decoded once per frame the same way for all of them.
struct Decoded {
  FrameFields fields;
  FrameText text;
  FrameInfo info;
  uint8_t raw[kFrameBufferSize];
  int len = 0;
  int info_ptr = -1;
  SatelliteState satellite;
  ChannelTable* table = &empty_channel_table();
  TlmValue values[kMaxTlmPairs];
  int nvalues = 0;
  StatusField status[kMaxStatusFields];
  int nstatus = 0;
  bool telemetry = false;
  char iso[25] = {};
};

// The first satellite whose name the text holds, as the selection looks for it.
int named(const FrameText& t) {
  for (int i = 0; i < kNoSatellite; ++i) {
    if (find_text(t, satellite_name(i)) >= 0) return i;
  }
  return kNoSatellite;
}

// The decoding the product does before it writes, the same for every writer below, so that
// they differ in the writing alone.
template <typename Write>
long decode_and_write(CalibrationDir& cal, Write&& write) {
  Decoded d;
  format_iso_time(kClockMs, d.iso);
  return each_frame([&](FrameBuffer& b, int len) {
    d.len = len;
    std::memcpy(d.raw, b.bytes, static_cast<std::size_t>(len));
    parse_frame_fields(b.bytes, len, d.fields);
    d.info = format_frame(b, len, d.text, d.info_ptr, static_cast<std::time_t>(kClockMs / 1000));
    if (const int n = named(d.text); n != kNoSatellite && n != d.satellite.current_satellite) {
      select_satellite(d.text, d.satellite, d.table, cal);
    }
    d.telemetry = find_text(d.text, ">TLM") >= 0;
    d.nvalues = d.telemetry ? tlm_frame_values(b, len, *d.table, d.values, kMaxTlmPairs) : 0;
    d.nstatus = !d.telemetry && find_text(d.text, ">STATUS") >= 0
                    ? status_frame_fields(b, len, d.info.info, d.satellite.current_satellite, d.status, kMaxStatusFields)
                    : 0;
    write(d, b);
  });
}

std::string address(const Decoded& d, int i) {
  char buf[10];
  format_address(d.fields.addresses[i], buf);
  return buf;
}

std::string info_text(const Decoded& d, const FrameBuffer& b) {
  // Bytes as ISO 8859-1 characters in UTF-8, as the product writes them.
  std::string s;
  for (const uint8_t* p = b.bytes + d.info.info; *p != 0; ++p) {
    if (*p < 0x80) {
      s += static_cast<char>(*p);
    } else {
      s += static_cast<char>(0xC0 | (*p >> 6));
      s += static_cast<char>(0x80 | (*p & 0x3F));
    }
  }
  return s;
}

std::string info_hex(const Decoded& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < d.fields.info_len; ++i) {
    s += kHex[d.raw[d.fields.info_offset + i] >> 4];
    s += kHex[d.raw[d.fields.info_offset + i] & 15];
  }
  return s;
}

// Output gathered in 1 MiB and written to /dev/null, as the product does.
struct NullOut {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string buf;
  ~NullOut() { ::close(fd); }
  void put(const char* p, std::size_t n) {
    buf.append(p, n);
    if (buf.size() >= (1u << 20)) flush();
  }
  void flush() {
    if (!buf.empty() && ::write(fd, buf.data(), buf.size()) < 0) std::abort();
    buf.clear();
  }
};

// The shared decoding with no writing at all: what the writers below add is their time less this.
void BM_DecodingWithoutWriting(benchmark::State& state) {
  capture();
  CalibrationDir cal(cal_dir());
  long frames = 0;
  for (auto _ : state) {
    frames += decode_and_write(cal, [](const Decoded& d, const FrameBuffer&) { benchmark::DoNotOptimize(d.nvalues); });
  }
  set_rates(state, frames);
}
BENCHMARK(BM_DecodingWithoutWriting)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// RapidJSON's Writer, one call per value.
void BM_JsonRapidJson(benchmark::State& state) {
  capture();
  CalibrationDir cal(cal_dir());
  NullOut out;
  rapidjson::StringBuffer sb;
  long frames = 0;
  for (auto _ : state) {
    frames += decode_and_write(cal, [&](const Decoded& d, const FrameBuffer& b) {
      sb.Clear();
      rapidjson::Writer<rapidjson::StringBuffer> w(sb);
      w.StartObject();
      w.Key("time");
      w.String(d.iso, 24);
      w.Key("source");
      const std::string src = address(d, 1), dst = address(d, 0);
      w.String(src.c_str(), static_cast<rapidjson::SizeType>(src.size()));
      w.Key("destination");
      w.String(dst.c_str(), static_cast<rapidjson::SizeType>(dst.size()));
      w.Key("digipeaters");
      w.StartArray();
      for (int i = 2; i < d.fields.address_count; ++i) {
        const std::string a = address(d, i);
        w.String(a.c_str(), static_cast<rapidjson::SizeType>(a.size()));
      }
      w.EndArray();
      w.Key("control");
      w.StartObject();
      w.Key("kind");
      w.String(control_kind_name(d.fields.kind));
      w.Key("byte");
      w.Uint(d.fields.control);
      if (d.fields.nr >= 0) {
        w.Key("nr");
        w.Int(d.fields.nr);
      }
      if (d.fields.ns >= 0) {
        w.Key("ns");
        w.Int(d.fields.ns);
      }
      if (d.fields.pf >= 0) {
        w.Key("pf");
        w.Int(d.fields.pf);
      }
      w.EndObject();
      w.Key("pid");
      if (d.fields.pid >= 0) {
        w.Int(d.fields.pid);
      } else {
        w.Null();
      }
      w.Key("info");
      if (d.info.info >= 0) {
        const std::string t = info_text(d, b);
        w.String(t.c_str(), static_cast<rapidjson::SizeType>(t.size()));
      } else {
        w.Null();
      }
      w.Key("info_hex");
      const std::string h = info_hex(d);
      w.String(h.c_str(), static_cast<rapidjson::SizeType>(h.size()));
      if (d.telemetry) {
        w.Key("channels");
        w.StartArray();
        for (int i = 0; i < d.nvalues; ++i) {
          const TlmValue& v = d.values[i];
          w.StartObject();
          w.Key("channel");
          w.Int(v.channel);
          w.Key("name");
          v.calibrated ? w.String(v.record->name) : w.Null();
          w.Key("raw");
          w.Uint(v.raw);
          w.Key("value");
          v.calibrated ? w.Double(static_cast<double>(v.value)) : w.Null();
          w.Key("units");
          v.calibrated ? w.String(v.record->units) : w.Null();
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
      out.put(sb.GetString(), sb.GetSize());
      out.put("\n", 1);
    });
  }
  out.flush();
  set_rates(state, frames);
}
BENCHMARK(BM_JsonRapidJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// nlohmann-json: an object built per frame, then dumped.
void BM_JsonNlohmann(benchmark::State& state) {
  capture();
  CalibrationDir cal(cal_dir());
  NullOut out;
  long frames = 0;
  for (auto _ : state) {
    frames += decode_and_write(cal, [&](const Decoded& d, const FrameBuffer& b) {
      nlohmann::ordered_json j;
      j["time"] = std::string(d.iso, 24);
      j["source"] = address(d, 1);
      j["destination"] = address(d, 0);
      j["digipeaters"] = nlohmann::ordered_json::array();
      for (int i = 2; i < d.fields.address_count; ++i) j["digipeaters"].push_back(address(d, i));
      nlohmann::ordered_json c;
      c["kind"] = control_kind_name(d.fields.kind);
      c["byte"] = d.fields.control;
      if (d.fields.nr >= 0) c["nr"] = d.fields.nr;
      if (d.fields.ns >= 0) c["ns"] = d.fields.ns;
      if (d.fields.pf >= 0) c["pf"] = d.fields.pf;
      j["control"] = std::move(c);
      j["pid"] = d.fields.pid >= 0 ? nlohmann::ordered_json(d.fields.pid) : nlohmann::ordered_json(nullptr);
      j["info"] = d.info.info >= 0 ? nlohmann::ordered_json(info_text(d, b)) : nlohmann::ordered_json(nullptr);
      j["info_hex"] = info_hex(d);
      if (d.telemetry) {
        nlohmann::ordered_json ch = nlohmann::ordered_json::array();
        for (int i = 0; i < d.nvalues; ++i) {
          const TlmValue& v = d.values[i];
          nlohmann::ordered_json o;
          o["channel"] = v.channel;
          o["name"] = v.calibrated ? nlohmann::ordered_json(v.record->name) : nlohmann::ordered_json(nullptr);
          o["raw"] = v.raw;
          o["value"] = v.calibrated ? nlohmann::ordered_json(v.value) : nlohmann::ordered_json(nullptr);
          o["units"] = v.calibrated ? nlohmann::ordered_json(v.record->units) : nlohmann::ordered_json(nullptr);
          ch.push_back(std::move(o));
        }
        j["channels"] = std::move(ch);
      }
      const std::string s = j.dump();
      out.put(s.data(), s.size());
      out.put("\n", 1);
    });
  }
  out.flush();
  set_rates(state, frames);
}
BENCHMARK(BM_JsonNlohmann)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// {fmt}: one compiled format per CSV row (names and units are plain in these files, so no
// quoting is needed here and none is spent).
void BM_CsvFmt(benchmark::State& state) {
  capture();
  CalibrationDir cal(cal_dir());
  NullOut out;
  fmt::memory_buffer buf;
  long frames = 0;
  for (auto _ : state) {
    frames += decode_and_write(cal, [&](const Decoded& d, const FrameBuffer&) {
      const char* sat = satellite_name(d.satellite.current_satellite);
      buf.clear();
      for (int i = 0; i < d.nvalues; ++i) {
        const TlmValue& v = d.values[i];
        if (v.calibrated) {
          fmt::format_to(std::back_inserter(buf), FMT_COMPILE("{},{},{},{},{},{},{}\r\n"),
                         std::string_view(d.iso, 24), sat, v.channel, v.record->name, v.raw, v.value,
                         v.record->units);
        } else {
          fmt::format_to(std::back_inserter(buf), FMT_COMPILE("{},{},{},,{},,\r\n"), std::string_view(d.iso, 24), sat,
                         v.channel, v.raw);
        }
      }
      for (int i = 0; i < d.nstatus; ++i) {
        fmt::format_to(std::back_inserter(buf), FMT_COMPILE("{},{},{},,{},{},\r\n"), std::string_view(d.iso, 24), sat,
                       d.status[i].name, d.status[i].value, d.status[i].value);
      }
      out.put(buf.data(), buf.size());
    });
  }
  out.flush();
  set_rates(state, frames);
}
BENCHMARK(BM_CsvFmt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// ---- Memory of the real binary over 1 GB ----

// The peak resident set of a running process (its VmHWM), in KiB; 0 when it cannot be read.
long peak_rss_kib(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Runs satcon-decode with 1 GiB of the capture on its standard input and reports its peak
// resident set. It is read from /proc once all of the input but what the pipe holds has been
// taken: the child's rusage would count the pages of this process, whose fork it began as.
void BM_BinaryPeakMemory1GiB(benchmark::State& state) {
  static const char* const kNames[] = {"text", "json", "csv", "hex"};
  const char* format = kNames[state.range(0)];
  state.SetLabel(format);
  std::string data;
  {
    const int fd = ::open(capture().path.c_str(), O_RDONLY | O_CLOEXEC);
    data.resize(capture().bytes);
    if (fd < 0 || ::read(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    ::close(fd);
  }
  const std::size_t total = std::size_t{1} << 30;
  long max_kib = 0;
  std::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    int in[2];
    if (::pipe(in) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::close(in[0]);
      ::close(in[1]);
      const std::string cal = "--cal-dir=" + cal_dir();
      const std::string fmt_arg = std::string("--format=") + format;
      ::execl(SATCON_DECODE_BINARY, "satcon-decode", fmt_arg.c_str(), cal.c_str(), "--quiet", "-",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    for (std::size_t sent = 0; sent < total;) {
      const std::size_t n = std::min(data.size(), total - sent);
      std::size_t off = 0;
      while (off < n) {
        const ssize_t w = ::write(in[1], data.data() + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      sent += n;
    }
    max_kib = std::max(max_kib, peak_rss_kib(pid));
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("satcon-decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["peak_rss_KiB"] = static_cast<double>(max_kib);
}
BENCHMARK(BM_BinaryPeakMemory1GiB)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
