#include "console/station.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "telemetry/telemetry.h"

namespace satcon {

namespace {

constexpr int64_t kLookMs = 1000;  // how often a station with nothing due looks again

int satellite_of(const char* call) {
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(call, satellite_name(i)) == 0) return i;
  return -1;
}

}  // namespace

Station::Station(Transmitter& tx, PortReader& port, PacsatCollector* collector, const AddressField& own,
                 RequesterOptions options, bool auto_fill, bool transmit)
    : tx_(tx), port_(port), collector_(collector), own_(own), requester_(own.call, options), transmit_(transmit) {
  if (auto_fill) requester_.set_auto_source([this](int sat, RequestWish& w) { return pick(sat, w); });
}

void Station::heard(const uint8_t* frame, int len, int64_t steady_ms) {
  FrameFields f;
  parse_frame_fields(frame, len, f);
  if (f.address_count < 2) return;
  const int sat = satellite_of(f.addresses[1].call);
  if (sat < 0) return;
  requester_.line(true, steady_ms);
  requester_.heard(sat, steady_ms);
  if (f.kind != ControlKind::ui) return;
  if (f.pid == kPidFileBroadcast || f.pid == kPidDirBroadcast) {
    // The console's collector has placed it already.
    sat_address_[sat] = f.addresses[1];
    sat_known_[sat] = true;
    return;
  }
  const uint8_t* info = frame + f.info_offset;
  PbStatus st;
  if (parse_pb_status(f.addresses[0].call, info, f.info_len, st)) {
    // A satellite announcing its broadcast queue takes requests, from that callsign.
    sat_address_[sat] = f.addresses[1];
    sat_known_[sat] = true;
    requester_.pb_status(sat, st, steady_ms);
    return;
  }
  PbResponse r;
  if (std::strcmp(f.addresses[0].call, own_.call) == 0 && parse_pb_response(info, f.info_len, own_.call, r)) {
    const bool mine = requester_.outstanding();
    requester_.response(sat, r, steady_ms);
    if (mine && !r.ok) {
      char buf[24];
      char line[96];
      const RequestWish& w = requester_.history().back().wish;
      if (w.kind == RequestWish::Kind::file) {
        std::snprintf(line, sizeof line, "%s refused file %X: %s", satellite_name(sat), w.file_number,
                      pb_error_text(r.code, buf));
      } else {
        std::snprintf(line, sizeof line, "%s refused the directory fill: %s", satellite_name(sat),
                      pb_error_text(r.code, buf));
      }
      news_ = line;
    }
  }
}

bool Station::pick(int satellite, RequestWish& w) {
  // Only a satellite heard broadcasting (or announcing its queue) has a store to ask of.
  if (!sat_known_[satellite]) return false;
  // The directory's holes first, once a run; then the file with the fewest bytes missing, those
  // whose size is not known yet last.
  if (!dir_asked_[satellite]) {
    dir_asked_[satellite] = true;
    w = {RequestWish::Kind::directory, satellite, 0};
    return true;
  }
  if (collector_ == nullptr) return false;
  std::vector<PacsatEntry> entries;
  collector_->entries(entries);
  const PacsatEntry* best = nullptr;
  uint64_t best_missing = 0;
  for (const PacsatEntry& e : entries) {
    if (e.satellite != satellite || requester_.refused(satellite, e.file_number)) continue;
    if (e.state != PacsatState::partial && e.state != PacsatState::directory) continue;
    uint64_t missing = UINT64_MAX;
    if (e.size >= 0) {
      const auto size = static_cast<uint64_t>(e.size);
      missing = size - std::min(e.bytes_held, size);
      if (missing == 0) continue;
    }
    if (best == nullptr || missing < best_missing) {
      best = &e;
      best_missing = missing;
    }
  }
  if (best == nullptr) return false;
  w = {RequestWish::Kind::file, satellite, best->file_number};
  return true;
}

bool Station::build(const RequestWish& w, std::vector<uint8_t>& info, int& pid) const {
  if (w.kind == RequestWish::Kind::directory) {
    // The holes since the newest entry held.
    uint32_t newest = 0;
    if (collector_ != nullptr) {
      std::vector<PacsatEntry> entries;
      collector_->entries(entries);
      for (const PacsatEntry& e : entries) {
        if (e.satellite != w.satellite) continue;
        const int64_t t = e.upload_time >= 0 ? e.upload_time : e.create_time;
        if (t > newest && t < kDirHoleOpenEnd) newest = static_cast<uint32_t>(t);
      }
    }
    DirRequest r;
    r.holes = directory_holes({}, newest == 0 ? 0 : newest + 1);
    info = build_dir_request(r);
    pid = kPidDirBroadcast;
    return true;
  }
  HoleList held;
  if (collector_ == nullptr || !collector_->hole_list(w.satellite, w.file_number, held)) held = HoleList{};
  info = build_file_request(file_request_for(w.file_number, held));
  pid = kPidFileBroadcast;
  return true;
}

void Station::tick(int64_t steady_ms) {
  if (!transmit_) return;
  const bool up = port_.link_up();
  requester_.line(up, steady_ms);
  // A request still waiting for the line when it went down is asked again once the satellite is
  // heard on the new one, not sent stale the moment the line is back.
  if (!up) tx_.withdraw("withdrawn, line down (asked again once the satellite is heard)");
  // One frame at a time on the line: a request waits while the last one has not gone out.
  if (tx_.queued() > 0) return;
  RequestWish w;
  if (!requester_.next(steady_ms, w)) return;
  if (!sat_known_[w.satellite]) {
    // Never heard broadcasting: its broadcast callsign is the one PACSATs use, SSID 11.
    std::snprintf(sat_address_[w.satellite].call, sizeof sat_address_[w.satellite].call, "%s",
                  satellite_name(w.satellite));
    sat_address_[w.satellite].ssid = 11;
  }
  std::vector<uint8_t> info;
  int pid = 0;
  if (!build(w, info, pid)) return;
  uint8_t frame[kFrameBufferSize];
  const int n = build_ui_frame(sat_address_[w.satellite], own_, static_cast<uint8_t>(pid), info.data(),
                               static_cast<int>(info.size()), frame, sizeof frame);
  if (n < 0 || !tx_.send(frame, n)) {
    requester_.want(w);
    return;
  }
  requester_.sent(w, steady_ms);
  tx_.pump();
}

int64_t Station::due(int64_t steady_ms) const {
  const int64_t d = requester_.due(steady_ms);
  const int64_t look = steady_ms + kLookMs;
  return d < 0 || d > look ? look : d;
}

bool Station::ask_file(int satellite, uint32_t file_number) {
  if (!transmit_) return false;
  return requester_.want({RequestWish::Kind::file, satellite, file_number});
}

bool Station::ask_directory(int satellite) {
  if (!transmit_) return false;
  return requester_.want({RequestWish::Kind::directory, satellite, 0});
}

std::string Station::take_news() {
  // A transmission that fails is told once, when it begins failing.
  const std::string& failure = tx_.failure();
  if (failure != shown_failure_) {
    shown_failure_ = failure;
    if (!failure.empty()) {
      const std::string line = "Not sent (" + failure + "), trying again";
      news_ = news_.empty() ? line : news_ + "\n" + line;
    }
  }
  std::string n;
  n.swap(news_);
  return n;
}

}  // namespace satcon
