// A telemetry server on 127.0.0.1 for the forwarding tests (of the sender and of the console):
// records requests, answers as told. Header-only; link satcon_test_sids_server for cpp-httplib.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace satcon::support {

// What the server saw of one request; `fields` as the server's own form parser read them.
struct Received {
  std::string method, path, content_type, body;
  std::multimap<std::string, std::string> fields;
};

class TestServer {
 public:
  // port 0: any free port.
  explicit TestServer(int port = 0) {
    // Headers and body go out in separate writes; without this, Nagle and delayed ACKs add
    // 40 ms to every answer.
    server_.set_tcp_nodelay(true);
    server_.Post("/telemetry", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else if (server_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the thread is serving does nothing and would leave it in accept() for good.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_ > 0 && !server_.is_running() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  }
  ~TestServer() {
    release();
    server_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/telemetry"; }

  // The answers to the next requests, in order; after them every request gets 200.
  void answer(std::vector<std::pair<int, std::string>> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& a : answers) answers_.push_back(std::move(a));
  }
  // The next request is held (recorded, unanswered) until release() or 20 s.
  void hold_next() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_next_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool holding() {
    std::lock_guard<std::mutex> lock(mu_);
    return holding_;
  }
  bool wait_holding(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return holding_; });
  }
  // Waits until `n` requests have arrived.
  bool wait_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    Received r{req.method, req.path, req.get_header_value("Content-Type"), req.body, {}};
    for (const auto& [k, v] : req.params) r.fields.emplace(k, v);
    received_.push_back(std::move(r));
    cv_.notify_all();
    if (hold_next_) {
      hold_next_ = false;
      holding_ = true;
      released_ = false;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
      holding_ = false;
    }
    int status = 200;
    std::string body = "ok";
    if (!answers_.empty()) {
      std::tie(status, body) = answers_.front();
      answers_.pop_front();
    }
    res.status = status;
    res.set_content(body, "text/plain");
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> answers_;
  std::vector<Received> received_;
  bool hold_next_ = false, holding_ = false, released_ = false;
};

// A loopback port that refuses connections until released: bound, never listening.
class DownPort {
 public:
  DownPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~DownPort() { release(); }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/telemetry"; }
  // Frees the port for a TestServer to bind.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = -1;
};

}  // namespace satcon::support
