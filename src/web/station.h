// The web module's own view of the station, behind the server: the intake the receive path
// copies frames into, the thread that turns them into texts and grids, the ring of the latest
// frame texts and each satellite's latest telemetry, status and uptime. Not part of web.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ax25/frame.h"
#include "clock/clock.h"
#include "screen/screen.h"
#include "telemetry/telemetry.h"
#include "web/web.h"
#include "worker/worker.h"

namespace satcon::web {

// One frame as the JSON API gives it, made once when the frame is shown: the longest text
// (335 bytes, each at most 6 escaped) with its sequence number and time fits.
inline constexpr std::size_t kFrameJsonSize = 2112;
// The nice value of the server's threads (on Linux a thread's own): under load the scheduler
// prefers the receive path, while a page asked for is still answered promptly.
inline constexpr int kWebNice = 10;
// Puts the calling thread, the one that turns frames into texts and grids and the only one of
// the web view's that a flood keeps busy, below everything else: the idle class where the
// system allows it, else the lowest nice value. On a busy machine the receive path, and the
// capture and archive behind it, come first; the view then loses frames (counted), not the line.
void yield_to_station();

// The calibration files as the console reads them; where the directory cannot be watched, looked
// at again at most once a second per satellite: a stream that alternates satellites would
// otherwise cost a stat a frame.
class PacedCalibration final : public CalibrationSource {
 public:
  explicit PacedCalibration(std::string dir) : dir_(std::move(dir)) {}
  ChannelTable* load_calibration(int index) override;
  const std::string& failure() const override { return dir_.failure(); }
  int watch_fd() const override { return dir_.watch_fd(); }
  void take_changes() override { dir_.take_changes(); }

 private:
  CalibrationDir dir_;
  ChannelTable* table_[kNoSatellite] = {};
  std::chrono::steady_clock::time_point looked_[kNoSatellite] = {};
};

class Station {
 public:
  // At most `max_frames_per_s` frames a second are digested (0: no bound).
  Station(std::string cal_dir, std::size_t intake_frames, std::size_t max_frames_per_s);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;
  // Starts the thread that digests the intake; false with the reason when the system gives none.
  bool start(std::string& error);

  // The receive path's side: a copy into the intake, or a count when it is full.
  void offer(const uint8_t* raw, int len, int64_t time_ms);
  bool settle(std::chrono::milliseconds timeout);
  // Ends the thread and wakes every waiter; later waits return at once.
  void stop();
  bool stopped() const { return stop_.load(std::memory_order_acquire); }

  // The JSON objects of the frames from sequence number `since` on, joined by commas, at most
  // `max` of them; `first` is the oldest still held, `next` the one after the newest.
  std::size_t frames_since(uint64_t since, std::size_t max, std::string& out, uint64_t& first, uint64_t& next) const;
  // Blocks until a frame numbered `after` or later is held, until `until`, or until stop();
  // true for a frame.
  bool wait_frame(uint64_t after, std::chrono::steady_clock::time_point until) const;
  // Blocks until `until` or until stop(), whichever is first: a stream's pause between batches,
  // which frames arriving do not end (waking every stream at each of them costs the station
  // more than the streams themselves).
  void wait_stop(std::chrono::steady_clock::time_point until) const;
  // {"satellite":..., "telemetry":{...}, "status":{...}, "uptime":{...}}
  std::string telemetry_json(int satellite) const;
  // [{"name":"DOVE","telemetry":TIME|null,"status":...,"uptime":...}, ...]
  std::string satellites_json() const;

  uint64_t offered() const { return offered_.load(std::memory_order_relaxed); }
  uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
  uint64_t shown() const { return shown_.load(std::memory_order_acquire); }

 private:
  struct Intake {
    int64_t time_ms;
    int len;
    FrameBuffer frame;  // formatted in place by the thread, whose slot it is until tail_ passes it
  };
  struct Slot {
    uint64_t seq = 0;
    uint16_t len = 0;
    char json[kFrameJsonSize];
  };
  struct Cell {
    int64_t time_ms = -1;  // -1: never heard
    uint8_t raw = 0;
    bool calibrated = false;
    float value = 0;
    char text[kCellTextSize] = {};  // what the T view's grid shows for it
    char name[sizeof ChannelRecord::name] = {};
    char units[sizeof ChannelRecord::units] = {};
  };
  struct Satellite {
    int64_t telemetry_ms = -1;
    Cell cells[kChannelCount];
    int64_t totals_ms = -1;
    char totals[96] = {};
    int64_t status_ms = -1;
    char status[kFrameTextSize] = {};
    StatusField fields[kMaxStatusFields] = {};
    int field_count = 0;
    int64_t uptime_ms = -1;
    char uptime[59] = {};
  };

  void run();
  void digest(Intake& frame);
  void add_text(const FrameText& text, int64_t time_ms);

  // The time of the previous text ("" without a calendar text), and its second.
  int64_t iso_second_ = INT64_MIN;
  char iso_[kIsoTimeSize] = {};

  // Intake: a ring with one writer, the receive path (head_), and one reader, the thread
  // (tail_), so that offering takes no lock; the lock is taken only to wake a sleeping thread.
  // head_ and tail_ on lines of their own: each side writes one and only now and then reads the
  // other's, which the writer keeps a copy of.
  std::vector<Intake> intake_;
  uint64_t tick_frames_;  // frames digested a tick at most (kTick); 0: no bound
  alignas(64) std::atomic<uint64_t> head_{0};
  uint64_t tail_seen_ = 0;  // the writer's copy of tail_
  std::atomic<uint64_t> offered_{0};  // written by the receive path only
  std::atomic<uint64_t> lost_{0};     // written by the receive path only
  alignas(64) std::atomic<uint64_t> tail_{0};
  std::atomic<bool> sleeping_{false};
  std::mutex intake_m_;
  std::condition_variable intake_cv_;
  std::atomic<bool> stop_{false};
  mutable std::mutex stop_m_;
  mutable std::condition_variable stop_cv_;

  // The ring of texts, written by the thread, read by the server's.
  mutable std::mutex ring_m_;
  mutable std::condition_variable ring_cv_;
  std::unique_ptr<Slot[]> ring_;
  std::atomic<uint64_t> shown_{0};  // the newest sequence number held (0: none)
  mutable std::condition_variable settled_cv_;
  uint64_t taken_ = 0;  // frames taken from the intake and done with (ring_m_)

  // The decoding state, the thread's own but for the satellites' views (state_m_).
  PacedCalibration calibration_;
  SatelliteState selection_;
  ChannelTable* table_ = &empty_channel_table();
  Frame frame_;  // the frame being digested, read once
  CurrentTotals totals_;
  TextScreen scratch_;  // the status decoder writes its line on a screen
  mutable std::mutex state_m_;
  std::unique_ptr<Satellite[]> satellites_;

  WorkerThread thread_;
};

}  // namespace satcon::web
