// Frames per second through the SiDS queue to servers on 127.0.0.1, and the cost of offer().
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <poll.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sids/sids.h"

namespace {

using namespace satcon::sids;

class Server {
 public:
  Server() {
    // Answers go out at once and one connection serves the whole run, as a well-kept server's
    // would; httplib's default closes it every five requests.
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000000);
    server_.Post("/telemetry", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the thread is serving does nothing and would leave it in accept() for good.
    while (port_ > 0 && !server_.is_running()) std::this_thread::yield();
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/telemetry"; }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/sidsbenchXXXXXX";
    if (const char* p = ::mkdtemp(tmpl)) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A UI frame from DOVE-1 to TLM-0 with 100 bytes of information.
std::vector<uint8_t> dove_frame() {
  std::vector<uint8_t> f;
  for (int i = 0; i < 6; ++i) f.push_back(static_cast<uint8_t>("TLM   "[i] << 1));
  f.push_back(0x60);
  for (int i = 0; i < 6; ++i) f.push_back(static_cast<uint8_t>("DOVE  "[i] << 1));
  f.push_back(0x63);  // SSID 1, last address
  f.insert(f.end(), {0x03, 0xF0});
  for (int i = 0; i < 100; ++i) f.push_back(static_cast<uint8_t>(i));
  return f;
}

// The servers are on loopback; a proxy from the environment would stand in between.
void unset_proxies() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
}

void wait_sent(Forwarder& f, uint64_t target) {
  for (;;) {
    const Status st = f.status();
    if (st.sent >= target || st.state != State::ok) return;
    pollfd p{f.wakeup_fd(), POLLIN, 0};
    ::poll(&p, 1, 1000);
  }
}

Config bench_config(const TempDir& dir, std::vector<std::string> urls) {
  Config c;
  c.urls = std::move(urls);
  c.station = Station{"PE1ABC", 52.01, 4.35};
  c.version = "bench";
  c.queue_path = dir.file("queue.sqlite");
  c.wait_when_full = true;
  return c;
}

// range(0) frames offered at once, then waited for until every server has them.
void BM_FramesThroughQueue(benchmark::State& state) {
  unset_proxies();
  const auto servers_n = static_cast<std::size_t>(state.range(1));
  std::vector<std::unique_ptr<Server>> servers;
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < servers_n; ++i) {
    servers.push_back(std::make_unique<Server>());
    urls.push_back(servers.back()->url());
  }
  TempDir dir;
  satcon::Started<Forwarder> f = Forwarder::start(bench_config(dir, urls));
  if (!f) {
    state.SkipWithError(f.reason().c_str());
    return;
  }
  const auto frame = dove_frame();
  const auto batch = static_cast<uint64_t>(state.range(0));
  int64_t t = 1797850562800;
  uint64_t target = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < batch; ++i) f->offer(frame.data(), frame.size(), t++, true);
    target += batch * servers_n;
    wait_sent(*f, target);
  }
  if (f->status().sent < target) state.SkipWithError("frames were not all sent");
  state.SetItemsProcessed(static_cast<int64_t>(target / servers_n));
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(target), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FramesThroughQueue)->Args({1, 1})->Args({1000, 1})->Args({1000, 2})->UseRealTime()->Unit(benchmark::kMillisecond);

// What the caller's event loop pays per frame: a copy into memory and a wakeup.
void BM_Offer(benchmark::State& state) {
  unset_proxies();
  Server server;
  TempDir dir;
  Config c = bench_config(dir, {server.url()});
  c.wait_when_full = false;
  c.memory_frames = 1 << 16;
  satcon::Started<Forwarder> f = Forwarder::start(c);
  if (!f) {
    state.SkipWithError(f.reason().c_str());
    return;
  }
  const auto frame = dove_frame();
  int64_t t = 1797850562800;
  for (auto _ : state) benchmark::DoNotOptimize(f->offer(frame.data(), frame.size(), t++, true));
  state.SetItemsProcessed(state.iterations());
  state.counters["lost"] = static_cast<double>(f->status().lost);
  f->close(kCloseTimeout);
}
BENCHMARK(BM_Offer)->Iterations(20000);

}  // namespace
