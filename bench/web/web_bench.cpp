// The web view beside the receive path: what one offer() costs the receiving thread, and how
// fast the view turns frames into texts and grids (the race's stream, both shapes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "kiss/kiss.h"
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

std::unique_ptr<web::Server> server(std::size_t intake) {
  web::Options o;
  o.cal_dir = std::string(SATCON_SOURCE_DIR) + "/examples";
  o.intake_frames = intake;
  std::string why;
  return web::Server::start(o, why);
}

// Frames offered as fast as one thread can, the view taking them: the receive path's cost.
void BM_Offer(benchmark::State& state) {
  const auto frames = frames_of(static_cast<race::Shape>(state.range(0)), 20000);
  auto s = server(4096);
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

// The view's own pace: 20,000 frames offered at once into an intake that holds them all, until
// every one is shown.
void BM_Digest(benchmark::State& state) {
  const auto frames = frames_of(static_cast<race::Shape>(state.range(0)), 20000);
  auto s = server(frames.size());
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

}  // namespace
