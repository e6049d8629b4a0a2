// The sender thread: frames from memory onto disk, then posted in order, one request per server.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "kiss/kiss.h"
#include "sids/queue.h"
#include "sids/sids.h"

namespace satcon::sids {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How much of a refusing server's answer the log keeps.
constexpr std::size_t kReplyKept = 200;
// The thread's longest sleep with nothing due; every change wakes it sooner.
constexpr milliseconds kIdleWait{60000};
// A queue file that failed is tried again this often.
constexpr milliseconds kQueueRetry{1000};

int64_t wall_ms() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Higher is worse; the status shows the worst server.
int severity(State s) {
  switch (s) {
    case State::ok: return 0;
    case State::refused: return 1;
    case State::busy: return 2;
    case State::unreachable: return 3;
    case State::queue_error: return 4;
  }
  return 0;
}

// A frame waiting in memory for the thread.
struct Slot {
  uint8_t bytes[kMaxFrameLength];
  uint16_t len;
  int norad_id;
  int64_t time_ms;
  bool time_recorded;
};

struct Server {
  std::string url, host, key;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool in_flight = false;
  bool have_item = false;       // `item` is the oldest row, read from the file
  bool remove_pending = false;  // `item` was answered but is still in the file
  QueueItem item;
  int failures = 0;  // in a row, for the backoff
  SteadyClock::time_point retry_at{};
  std::string reply;  // the start of the answer's body
  uint64_t waiting = 0;  // rows of this server in the file, not yet answered
  State state = State::ok;
};

size_t keep_reply(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Server*>(user);
  const size_t bytes = size * n;
  if (s->reply.size() < kReplyKept) s->reply.append(data, std::min(bytes, kReplyKept - s->reply.size()));
  return bytes;
}

// The answer as one log line's worth of printable ASCII.
std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) c = u < 0x20 ? ' ' : '?';
  }
  return out;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct Forwarder::Impl {
  Config cfg;
  Queue queue;
  std::string log_path;
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<Server>> servers;
  WakeupFd wakeup;

  // Shared with the callers, under mu.
  std::mutex mu;
  std::condition_variable room_cv, idle_cv;
  std::vector<Slot> ring;
  std::size_t ring_head = 0, ring_count = 0;
  std::size_t batch_count = 0;  // batch.size(): ring and batch together hold memory_frames at most
  bool stopping = false;
  bool idle = false;      // the thread's last look found nothing it could do now
  Status published;       // as the thread last saw it; waiting: on disk only
  uint64_t lost = 0;

  // The thread's own.
  std::vector<Slot> batch;  // taken from the ring, not yet on disk
  bool queue_failing = false;
  SteadyClock::time_point queue_retry_at{};
  uint64_t sent = 0, refused = 0;
  // Last: it ends before what it uses goes.
  WorkerThread thread;

  ~Impl() {
    // Without a limit: the thread uses everything above.
    stop_thread();
    thread.join_within(milliseconds::max());
    release_curl();
  }

  void stop_thread() {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return;
    stopping = true;
    if (multi) curl_multi_wakeup(multi);
    room_cv.notify_all();
  }

  // Ends the transfers and closes the connections, so a stopped forwarder holds no socket.
  void release_curl() {
    for (auto& s : servers) {
      if (s->in_flight) curl_multi_remove_handle(multi, s->easy);
      s->in_flight = false;
      curl_easy_cleanup(s->easy);
      s->easy = nullptr;
      curl_slist_free_all(s->headers);
      s->headers = nullptr;
    }
    if (multi) curl_multi_cleanup(multi);
    multi = nullptr;
  }

  void log_line(const std::string& text) {
    char stamp[kIsoTimeSize];
    format_timestamp(wall_ms(), stamp);
    const std::string line = std::string(stamp) + " " + text + "\n";
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per line keeps lines whole when two programs share the log.
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
  }

  // Moves what the ring holds into the batch.
  bool take_ring() {
    std::lock_guard<std::mutex> lock(mu);
    for (; ring_count > 0; --ring_count) {
      batch.push_back(ring[ring_head]);
      ring_head = (ring_head + 1) % ring.size();
    }
    if (batch.size() != batch_count) idle = false;
    batch_count = batch.size();
    return stopping;
  }

  void commit_batch() {
    std::vector<QueueRow> rows;
    std::vector<bool> added;
    rows.reserve(batch.size() * servers.size());
    const int64_t now = wall_ms();
    for (const Slot& f : batch) {
      std::string body;
      // offer() let only times that format through.
      build_body(cfg.station, cfg.version, f.norad_id, f.time_ms, f.bytes, f.len, body);
      const std::string frame(reinterpret_cast<const char*>(f.bytes), f.len);
      for (auto& s : servers)
        rows.push_back(QueueRow{s->key, f.norad_id, f.time_ms, f.time_recorded, now, body, frame});
    }
    if (!queue.insert(rows, added)) return queue_failed("written");
    queue_works();
    // Rows go server after server within each frame.
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (added[i]) servers[i % servers.size()]->waiting++;
    batch.clear();
    // The batch leaves the count in memory as it joins the published count on disk, under one
    // lock: status() never sees the frames in neither.
    publish(true);
  }

  void failed(Server& s, State why, const std::string& reason) {
    s.failures++;
    s.retry_at = SteadyClock::now() + backoff_delay(s.failures, cfg.backoff_base, cfg.backoff_limit);
    if (s.failures == 1) log_line(s.host + " " + reason + "; retrying");
    s.state = why;
  }

  // The frame being posted is answered for good: off the file and off the count.
  void answered(Server& s) {
    if (s.waiting > 0) s.waiting--;
    s.have_item = false;
    s.remove_pending = !queue.remove(s.item.id);
    s.failures = 0;
  }

  void finished(Server& s, CURLcode rc) {
    long status = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, s.easy);
    s.in_flight = false;
    // curl's own text only: the error buffer can quote the URL.
    if (rc != CURLE_OK) return failed(s, State::unreachable, std::string("unreachable: ") + curl_easy_strerror(rc));
    switch (classify_answer(status)) {
      case Answer::accepted:
        answered(s);
        sent++;
        s.state = State::ok;
        break;
      case Answer::retry: failed(s, State::busy, "answered HTTP " + std::to_string(status)); break;
      case Answer::refused: {
        char stamp[kIsoTimeSize];
        format_timestamp(s.item.frame_ms, stamp);
        log_line(s.host + " refused the frame of " + stamp + " (NORAD " + std::to_string(s.item.norad_id) +
                 "): HTTP " + std::to_string(status) + ": " + printable(s.reply));
        answered(s);
        refused++;
        s.state = State::refused;
        break;
      }
    }
  }

  bool ready(const Server& s, SteadyClock::time_point now) const {
    return !s.in_flight && queue_usable(now) && (s.waiting > 0 || s.remove_pending) && now >= s.retry_at;
  }

  void start_next(Server& s) {
    if (s.remove_pending) {
      if (!queue.remove(s.item.id)) return queue_failed("written");
      queue_works();
      s.remove_pending = false;
      if (s.waiting == 0) return;
    }
    if (!s.have_item) {
      bool found = false;
      if (!queue.next(s.key, s.item, found)) return queue_failed("read");
      queue_works();
      if (!found) {
        s.waiting = 0;  // another program emptied it
        return;
      }
      s.have_item = true;
    }
    s.reply.clear();
    curl_easy_setopt(s.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(s.item.body.size()));
    curl_easy_setopt(s.easy, CURLOPT_POSTFIELDS, s.item.body.c_str());
    if (curl_multi_add_handle(multi, s.easy) == CURLM_OK) s.in_flight = true;
  }

  // The file failed: logged once, tried again after a while.
  void queue_failed(const char* how) {
    if (!queue_failing) log_line(std::string("the SiDS queue cannot be ") + how + ": " + queue.error() + "; retrying");
    queue_failing = true;
    queue_retry_at = SteadyClock::now() + kQueueRetry;
  }

  void queue_works() {
    if (queue_failing) log_line("the SiDS queue works again");
    queue_failing = false;
  }

  bool queue_usable(SteadyClock::time_point now) const { return !queue_failing || now >= queue_retry_at; }

  // Hands the counts to status() and wakes whoever watches the eventfd when they changed; with
  // `batch_written`, also that the batch is on disk.
  void publish(bool batch_written = false) {
    Status st;
    st.sent = sent;
    st.refused = refused;
    // Nothing to wait for: all on disk and every server emptied or failing; or a failing file.
    bool nothing_to_do = batch.empty();
    for (auto& s : servers) {
      st.waiting += s->waiting;
      if (severity(s->state) > severity(st.state)) st.state = s->state;
      if (s->waiting > 0 && (s->in_flight || s->failures == 0)) nothing_to_do = false;
    }
    if (queue_failing) {
      st.state = State::queue_error;
      nothing_to_do = true;
    }
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      changed = st.sent != published.sent || st.refused != published.refused ||
                st.waiting != published.waiting || st.state != published.state;
      published = st;
      if (batch_written) {
        batch_count = 0;
        room_cv.notify_all();
      }
      idle = nothing_to_do && ring_count == 0;
      if (idle) idle_cv.notify_all();
      // A failing queue lets waiting offers go instead of blocking the caller for good.
      if (queue_failing) room_cv.notify_all();
    }
    if (changed) wakeup.notify();
  }

  int next_wait_ms() const {
    const auto now = SteadyClock::now();
    auto until = now + kIdleWait;
    if (!batch.empty()) until = std::min(until, queue_failing ? queue_retry_at : now);
    for (auto& s : servers) {
      if (s->in_flight || (s->waiting == 0 && !s->remove_pending)) continue;
      until = std::min(until, queue_failing ? queue_retry_at : std::max(now, s->retry_at));
    }
    return static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(until - now).count()));
  }

  void run() {
    for (;;) {
      const bool stop = take_ring();
      const auto now = SteadyClock::now();
      if (!batch.empty() && queue_usable(now)) commit_batch();
      if (stop) break;
      for (auto& s : servers)
        if (ready(*s, now)) start_next(*s);
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        for (auto& s : servers)
          if (s->easy == m->easy_handle) finished(*s, m->data.result);
      }
      publish();
      // A finished transfer may leave the next frame ready at once.
      bool again = false;
      for (auto& s : servers) again = again || ready(*s, SteadyClock::now());
      curl_multi_poll(multi, nullptr, 0, again ? 0 : next_wait_ms(), nullptr);
    }
    // Whatever is still in memory goes to disk before the end; requests in flight are dropped
    // and their frames stay queued.
    for (;;) {
      take_ring();
      if (batch.empty()) break;
      commit_batch();
      if (!batch.empty()) break;
    }
    std::lock_guard<std::mutex> lock(mu);
    lost += batch.size() + ring_count;
    release_curl();
  }

  bool setup(std::string& error) {
    if (!queue.open(cfg.queue_path, error)) return false;
    log_path = log_path_for(cfg.queue_path);
    multi = curl_multi_init();
    std::string why;
    if (!multi || !wakeup.open(why)) {
      error = "cannot set up the SiDS sender";
      return false;
    }
    ring.resize(std::max<std::size_t>(cfg.memory_frames, 1));
    const std::string agent = "satcon/" + cfg.version;
    for (const std::string& url : cfg.urls) {
      auto s = std::make_unique<Server>();
      s->url = url;
      if (!url_host(url, s->host)) {
        error = "a --sids value is not an http or https URL with a host";
        return false;
      }
      s->key = server_key(s->host, url);
      if (!queue.count(s->key, s->waiting)) {
        error = "cannot read the SiDS queue " + cfg.queue_path + ": " + queue.error();
        return false;
      }
      s->easy = curl_easy_init();
      if (!s->easy) {
        error = "cannot set up the SiDS sender";
        return false;
      }
      CURL* e = s->easy;
      curl_easy_setopt(e, CURLOPT_URL, s->url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
      curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg.request_timeout.count()));
      curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
      s->headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
      s->headers = curl_slist_append(s->headers, "Expect:");
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->headers);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, keep_reply);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
      servers.push_back(std::move(s));
    }
    publish();
    return true;
  }
};

Started<Forwarder> Forwarder::start(const Config& config) {
  init_curl_once();
  auto impl = std::make_unique<Impl>();
  impl->cfg = config;
  std::string error;
  if (!impl->setup(error)) return Started<Forwarder>::failed(error);
  Impl* p = impl.get();
  if (!impl->thread.start("the SiDS sender thread", [p] { p->run(); }, error)) return Started<Forwarder>::failed(error);
  return std::unique_ptr<Forwarder>(new Forwarder(std::move(impl)));
}

Forwarder::Forwarder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Impl's destructor ends the thread.
Forwarder::~Forwarder() = default;

Offer Forwarder::offer(const uint8_t* frame, std::size_t len, int64_t time_ms, bool time_recorded) {
  const int norad = norad_id_of(frame, len);
  if (norad == 0) return Offer::other_station;
  char stamp[kIsoTimeSize];
  if (len > static_cast<std::size_t>(kMaxFrameLength) || !format_timestamp(time_ms, stamp))
    return Offer::unsendable;
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lock(m.mu);
  if (m.cfg.wait_when_full)
    m.room_cv.wait(lock, [&] {
      return m.ring_count + m.batch_count < m.ring.size() || m.stopping ||
             m.published.state == State::queue_error;
    });
  if (m.stopping || m.ring_count + m.batch_count >= m.ring.size()) {
    m.lost++;
    return Offer::lost;
  }
  Slot& s = m.ring[(m.ring_head + m.ring_count) % m.ring.size()];
  std::memcpy(s.bytes, frame, len);
  s.len = static_cast<uint16_t>(len);
  s.norad_id = norad;
  s.time_ms = time_ms;
  s.time_recorded = time_recorded;
  m.ring_count++;
  m.idle = false;
  curl_multi_wakeup(m.multi);
  return Offer::queued;
}

Status Forwarder::status() {
  Impl& m = *impl_;
  m.wakeup.clear();
  std::lock_guard<std::mutex> lock(m.mu);
  Status st = m.published;
  st.waiting += (m.ring_count + m.batch_count) * m.servers.size();
  st.lost = m.lost;
  return st;
}

int Forwarder::wakeup_fd() const { return impl_->wakeup.fd(); }

bool Forwarder::drain(std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lock(m.mu);
  m.idle_cv.wait_for(lock, limit, [&] { return (m.idle && m.ring_count == 0) || m.stopping; });
  return m.published.waiting == 0 && m.ring_count == 0 && m.batch_count == 0;
}

bool Forwarder::close(std::chrono::milliseconds timeout) {
  impl_->stop_thread();
  return impl_->thread.join_within(timeout);
}

}  // namespace satcon::sids
