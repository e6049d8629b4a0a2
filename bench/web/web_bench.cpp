// The web view beside the receive path: what one offer() costs the receiving thread, and how
// fast the view turns frames into texts and grids (the race's stream, both shapes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kiss/kiss.h"
#include "pipeline/pipeline.h"
#include "race_stream.h"
#include "web/web.h"

namespace {

using namespace satcon;

// The stream's frames as the deframer gives them.
std::vector<std::string> frames_of(race::Shape shape, int n) {
  const race::Stream s = race::build_stream(shape, n);
  std::vector<std::string> out;
  KissDeframer d;
  const auto* p = reinterpret_cast<const uint8_t*>(s.bytes.data());
  for (std::size_t at = 0; at < s.bytes.size();) {
    at += d.feed(p + at, s.bytes.size() - at);
    if (d.frame_len() > 0) out.emplace_back(reinterpret_cast<const char*>(d.frame().bytes), d.frame_len());
  }
  return out;
}

std::unique_ptr<web::Server> server(std::size_t intake, std::size_t max_frames_per_s) {
  web::Options o;
  o.cal_dir = std::string(SATCON_SOURCE_DIR) + "/examples";
  o.intake_frames = intake;
  o.max_frames_per_s = max_frames_per_s;
  std::string why;
  return web::Server::start(o, why);
}

// Frames offered as fast as one thread can, the view taking them at its pace: the receive
// path's cost.
void BM_Offer(benchmark::State& state) {
  const auto frames = frames_of(static_cast<race::Shape>(state.range(0)), 20000);
  auto s = server(4096, web::Options{}.max_frames_per_s);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& f = frames[i++ % frames.size()];
    s->offer(reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size()), 1766311200000);
  }
  s->settle(std::chrono::seconds(30));
  const web::Stats st = s->stats();
  state.counters["lost_to_view"] = static_cast<double>(st.frames_lost) / static_cast<double>(st.frames_offered);
}
BENCHMARK(BM_Offer)->Arg(static_cast<int>(race::Shape::alternating))->Arg(static_cast<int>(race::Shape::one_satellite));

// The view's own speed, unbounded: 20,000 frames offered at once into an intake that holds them
// all, until every one is shown.
void BM_Digest(benchmark::State& state) {
  const auto frames = frames_of(static_cast<race::Shape>(state.range(0)), 20000);
  auto s = server(frames.size(), 0);
  for (auto _ : state) {
    for (const std::string& f : frames)
      s->offer(reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size()), 1766311200000);
    if (!s->settle(std::chrono::seconds(30))) state.SkipWithError("the view did not take every frame");
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["lost"] = static_cast<double>(s->stats().frames_lost);
}
BENCHMARK(BM_Digest)->Arg(static_cast<int>(race::Shape::alternating))->Arg(static_cast<int>(race::Shape::one_satellite))->UseRealTime();

// The receive path as satcon-decode's text output runs it, with and without the web view beside
// it (arg 1): what the view costs the receiving thread, its interference included (the thread's
// own CPU time is what is measured).
void BM_ReceiveWithView(benchmark::State& state) {
  const auto frames = frames_of(race::Shape::alternating, 20000);
  struct Text final : FrameSink {
    std::string out;
    FrameNeeds needs() const override { return {}; }
    void frame(const Frame& f, const DecodedFrame&) override {
      if (out.size() > (1u << 20)) out.clear();
      out.append(f.text().text, f.text().len);
    }
  } text;
  CalibrationDir cal(std::string(SATCON_SOURCE_DIR) + "/examples");
  SatelliteState satellite;
  ChannelTable* table = &empty_channel_table();
  Pipeline pipeline(cal, satellite, table);
  pipeline.add(Stage::screen, text);
  // One server for every run: its threads' start and end are not the receive path's.
  static const std::unique_ptr<web::Server> view =
      server(web::Options{}.intake_frames, web::Options{}.max_frames_per_s);
  WebSink sink(*view);
  if (state.range(0) != 0) pipeline.add(Stage::web, sink);
  FrameBuffer buffer;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& f = frames[i++ % frames.size()];
    std::memcpy(buffer.bytes, f.data(), f.size());
    pipeline.frame(buffer, static_cast<int>(f.size()), 1766311200000, true);
  }
  if (state.range(0) != 0) {
    const web::Stats st = view->stats();
    state.counters["lost_to_view"] = static_cast<double>(st.frames_lost) / static_cast<double>(st.frames_offered);
  }
}
BENCHMARK(BM_ReceiveWithView)->Arg(0)->Arg(1);

}  // namespace
