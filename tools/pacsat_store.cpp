// The simulated PACSAT store and its broadcasts.
#include "pacsat_store.h"

#include <algorithm>
#include <cstring>

#include "ax25/frame.h"
#include "pacsat/pacsat.h"

namespace satcon::sim {

namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void item(std::vector<uint8_t>& out, uint16_t id, const std::vector<uint8_t>& data) {
  put16(out, id);
  out.push_back(static_cast<uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}
std::vector<uint8_t> num32(uint32_t v) {
  std::vector<uint8_t> b;
  put32(b, v);
  return b;
}
std::vector<uint8_t> num16(uint32_t v) {
  std::vector<uint8_t> b;
  put16(b, v);
  return b;
}
std::vector<uint8_t> padded(const std::string& s, std::size_t n) {
  std::vector<uint8_t> b(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(n, s.size())));
  b.resize(n, ' ');
  return b;
}
std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

uint16_t crc16(const std::vector<uint8_t>& b) {
  uint16_t crc = 0;
  for (uint8_t byte : b) {
    crc = static_cast<uint16_t>(crc ^ (byte << 8));
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// High byte first, unlike the other fields.
void put_crc(std::vector<uint8_t>& out) {
  const uint16_t crc = crc16(out);
  out.push_back(static_cast<uint8_t>(crc >> 8));
  out.push_back(static_cast<uint8_t>(crc & 0xFF));
}

std::vector<uint8_t> build_header(const PfhSpec& s, uint32_t size, uint16_t body_sum, uint16_t header_sum,
                                  uint16_t body_offset) {
  std::vector<uint8_t> h = {0xAA, 0x55};
  item(h, 0x01, num32(s.number));
  item(h, 0x02, padded(s.name, 8));
  item(h, 0x03, padded(s.ext, 3));
  item(h, 0x04, num32(size));
  item(h, 0x05, num32(s.create_time));
  item(h, 0x06, num32(s.create_time));
  item(h, 0x07, {0});
  item(h, 0x08, {s.file_type});
  item(h, 0x09, num16(body_sum));
  item(h, 0x0A, num16(header_sum));
  item(h, 0x0B, num16(body_offset));
  if (s.message) {
    item(h, 0x10, text(s.source));
    item(h, 0x11, padded(s.source, 6));
    item(h, 0x12, num32(s.upload_time));
    item(h, 0x13, {0});
    item(h, 0x14, text(s.destination));
    item(h, 0x15, std::vector<uint8_t>(6, 0));
    item(h, 0x16, num32(0));
    item(h, 0x17, num32(0));
    item(h, 0x18, {0});
  }
  if (!s.title.empty()) item(h, 0x22, text(s.title));
  if (!s.keywords.empty()) item(h, 0x23, text(s.keywords));
  h.insert(h.end(), {0, 0, 0});
  return h;
}

}  // namespace

std::vector<uint8_t> make_pacsat_file(const PfhSpec& spec, const std::vector<uint8_t>& body) {
  const std::size_t len = build_header(spec, 0, 0, 0, 0).size();
  uint32_t body_sum = 0;
  for (uint8_t b : body) body_sum += b;
  const uint32_t size = static_cast<uint32_t>(len + body.size());
  std::vector<uint8_t> h = build_header(spec, size, static_cast<uint16_t>(body_sum), 0, static_cast<uint16_t>(len));
  uint32_t header_sum = 0;
  for (uint8_t b : h) header_sum += b;
  h = build_header(spec, size, static_cast<uint16_t>(body_sum), static_cast<uint16_t>(header_sum),
                   static_cast<uint16_t>(len));
  h.insert(h.end(), body.begin(), body.end());
  return h;
}

std::vector<uint8_t> file_broadcast_info(uint32_t number, uint8_t file_type, uint32_t offset, const uint8_t* data,
                                         std::size_t n, bool last, bool with_length) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(0x02 | (with_length ? 0x01 : 0) | (last ? 0x20 : 0)));
  put32(out, number);
  out.push_back(file_type);
  put16(out, offset & 0xFFFF);
  out.push_back(static_cast<uint8_t>(offset >> 16));
  if (with_length) put16(out, static_cast<uint32_t>(n));
  out.insert(out.end(), data, data + n);
  put_crc(out);
  return out;
}

std::vector<uint8_t> dir_broadcast_info(uint32_t number, uint32_t offset, uint32_t t_old, uint32_t t_new,
                                        const uint8_t* data, std::size_t n, bool last, bool newest) {
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>((last ? 0x20 : 0) | (newest ? 0x40 : 0)));
  put32(out, number);
  put32(out, offset);
  put32(out, t_old);
  put32(out, t_new);
  out.insert(out.end(), data, data + n);
  put_crc(out);
  return out;
}

std::vector<StoreFile> demo_store(int satellite) {
  const uint32_t base = 0x1000u * static_cast<uint32_t>(satellite + 1);
  const uint32_t t0 = 946684800u;  // 2000-01-01
  std::vector<StoreFile> files;
  auto add = [&](PfhSpec s, const std::vector<uint8_t>& body) {
    StoreFile f;
    f.number = s.number;
    f.bytes = make_pacsat_file(s, body);
    f.header_len = static_cast<uint32_t>(f.bytes.size() - body.size());
    f.file_type = s.file_type;
    files.push_back(std::move(f));
  };
  const std::string sat = kSatelliteNames[satellite];
  std::string news = sat + " store news\r\n";
  for (int i = 0; i < 12; ++i) news += "Line " + std::to_string(i + 1) + " of the bulletin from " + sat + ".\r\n";
  add({base + 1, "NEWS", "TXT", 0, t0 + 100, false, "", "", "", "", 0}, text(news));
  add({base + 2, "KEPS", "", 0, t0 + 200, true, "G0K8KA", "ALL", "Keplerian elements", "KEPS", t0 + 250},
      text("1 20437U 90005B   ...\r\n2 20437  98.1 ...\r\nKeps for the week.\r\n"));
  std::vector<uint8_t> binary(700);
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>((i * 37 + 11) & 0xFF);
  add({base + 3, "TLMLOG", "BIN", 1, t0 + 300, false, "", "", "", "", 0}, binary);
  std::string big;
  for (int i = 0; big.size() < 24000; ++i) big += "Whole orbit data record " + std::to_string(i) + " of " + sat + "\r\n";
  add({base + 4, "WOD", "TXT", 0, t0 + 400, true, sat, "ALL", "Whole orbit data, one day", "WOD TLM", t0 + 450},
      text(big));
  return files;
}

Broadcaster::Broadcaster(int satellite, std::vector<StoreFile> files, std::size_t piece_bytes)
    : sat_(satellite), files_(std::move(files)), piece_(piece_bytes), offset_(files_.size(), 0) {}

Frame Broadcaster::next() {
  Frame f;
  f.src = {kSatelliteNames[sat_], kSatelliteSsids[sat_]};
  f.control = kUi;
  ++count_;
  if (count_ % 5 == 0 && !files_.empty()) {
    // A directory entry; a PFH longer than one piece goes in two frames.
    const StoreFile& s = files_[dir_file_];
    const std::size_t half = s.header_len > piece_ ? s.header_len / 2 : s.header_len;
    const std::size_t from = dir_part_ == 0 ? 0 : half;
    const std::size_t to = dir_part_ == 0 ? half : s.header_len;
    const bool last = to == s.header_len;
    f.dst = {"QST", 1};
    f.pid = 0xBD;
    f.info = dir_broadcast_info(s.number, static_cast<uint32_t>(from), 946684800u, 946684800u + 1000,
                                s.bytes.data() + from, to - from, last, dir_file_ + 1 == files_.size());
    if (last) {
      dir_part_ = 0;
      dir_file_ = (dir_file_ + 1) % files_.size();
    } else {
      dir_part_ = 1;
    }
    return f;
  }
  StoreFile& s = files_[file_];
  std::size_t& at = offset_[file_];
  const std::size_t n = std::min(piece_, s.bytes.size() - at);
  const bool last = at + n == s.bytes.size();
  f.dst = {"QST", 1};
  f.pid = 0xBB;
  // Every other file leaves the L bit off, and the E bit is sent only on the short files: a
  // receiver must take both forms.
  f.info = file_broadcast_info(s.number, s.file_type,
                               static_cast<uint32_t>(at), s.bytes.data() + at, n, last && s.bytes.size() < 4000,
                               file_ % 2 == 0);
  at = last ? 0 : at + n;
  file_ = (file_ + 1) % files_.size();
  return f;
}

}  // namespace satcon::sim

namespace satcon::sim {

PacsatServer::PacsatServer(int satellite, std::vector<StoreFile> files, std::size_t piece_bytes)
    : sat_(satellite), files_(std::move(files)), piece_(piece_bytes) {
  for (const StoreFile& f : files_) {
    Pfh pfh;
    uint32_t t = 0;
    if (parse_pfh(f.bytes.data(), f.bytes.size(), pfh) == PfhError::none)
      t = pfh.upload_time != 0 ? pfh.upload_time : pfh.create_time;
    times_.push_back(t);
  }
}

void PacsatServer::answer(const std::string& station, int ssid, bool ok, int code) {
  Frame f;
  f.src = {kSatelliteNames[sat_], kSatelliteSsids[sat_]};
  f.dst = {station, ssid};
  f.control = kUi;
  f.pid = 0xF0;
  const std::string text = format_pb_response(ok, code, station.c_str());
  f.info.assign(text.begin(), text.end());
  answers_.push_back(std::move(f));
}

void PacsatServer::enqueue(Entry e) {
  // A station holds one place; a new request replaces its old one.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->station == e.station) {
      *it = std::move(e);
      return;
    }
  }
  queue_.push_back(std::move(e));
}

bool PacsatServer::uplink(const uint8_t* frame, std::size_t len) {
  FrameFields ff;
  parse_frame_fields(frame, static_cast<int>(len), ff);
  if (ff.address_count < 2 || ff.kind != ControlKind::ui) return false;
  if (std::strcmp(ff.addresses[0].call, kSatelliteNames[sat_]) != 0) return false;
  if (ff.pid != kPidFileBroadcast && ff.pid != kPidDirBroadcast) return false;
  const uint8_t* info = frame + ff.info_offset;
  const std::string station = ff.addresses[1].call;
  const int ssid = ff.addresses[1].ssid;
  ++requests_;
  Entry e;
  e.station = station;
  if (ff.pid == kPidDirBroadcast) {
    DirRequest r;
    if (parse_dir_request(info, ff.info_len, r) != RequestError::none) return false;
    e.directory = true;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      for (const DirHole& h : r.holes) {
        if (times_[i] >= h.start && times_[i] <= h.end) {
          e.ranges.push_back({static_cast<uint32_t>(i), 0});
          break;
        }
      }
    }
    answer(station, ssid, true, 0);
    if (!e.ranges.empty() && queue_.size() < kMaxQueue) enqueue(std::move(e));
    return true;
  }
  FileRequest r;
  if (parse_file_request(info, ff.info_len, r) != RequestError::none) return false;
  std::size_t idx = files_.size();
  for (std::size_t i = 0; i < files_.size(); ++i)
    if (files_[i].number == r.file_number) idx = i;
  if (idx == files_.size()) {
    ++refused_;
    answer(station, ssid, false, kPbNoSuchFile);
    return true;
  }
  const uint32_t size = static_cast<uint32_t>(files_[idx].bytes.size());
  if ((r.flags & 0x03) == 1) {  // stop sending
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [&](const Entry& q) { return q.station == station; }),
                 queue_.end());
    answer(station, ssid, true, 0);
    return true;
  }
  bool listed = false;
  for (const Entry& q : queue_) listed = listed || q.station == station;
  if (!listed && queue_.size() >= kMaxQueue) {
    ++refused_;
    answer(station, ssid, false, kPbTemporary);
    return true;
  }
  e.file = idx;
  if (r.holes.empty()) {
    e.ranges.push_back({0, size});
  } else {
    for (const FileHole& h : r.holes) {
      const uint32_t end = std::min<uint32_t>(size, h.offset + h.length);
      if (h.offset < end) e.ranges.push_back({h.offset, end});
    }
  }
  answer(station, ssid, true, 0);
  if (!e.ranges.empty()) enqueue(std::move(e));
  return true;
}

Frame PacsatServer::pb_status() const {
  Frame f;
  f.src = {kSatelliteNames[sat_], kSatelliteSsids[sat_]};
  f.dst = {queue_.size() >= kMaxQueue ? "PBFULL" : "PBLIST", 0};
  f.control = kUi;
  f.pid = 0xF0;
  std::vector<std::pair<std::string, bool>> q;
  for (const Entry& e : queue_) q.emplace_back(e.station, e.directory);
  const std::string text = format_pb_status(q);
  f.info.assign(text.begin(), text.end());
  return f;
}

bool PacsatServer::next(Frame& out) {
  if (!answers_.empty()) {
    out = std::move(answers_.front());
    answers_.erase(answers_.begin());
    return true;
  }
  // The queue is announced every few frames, empty or not, as a PACSAT does.
  if (++served_since_status_ % 10 == 1) {
    out = pb_status();
    return true;
  }
  if (queue_.empty()) return false;
  Entry& e = queue_.front();
  out = Frame{};
  out.src = {kSatelliteNames[sat_], kSatelliteSsids[sat_]};
  out.dst = {"QST", 1};
  out.control = kUi;
  auto& [begin, end] = e.ranges.front();
  if (e.directory) {
    // begin: the file; end: the half of a PFH longer than a piece that comes next.
    const StoreFile& s = files_[begin];
    const uint32_t half = s.header_len > piece_ ? s.header_len / 2 : s.header_len;
    const uint32_t from = end == 0 ? 0 : half, to = end == 0 ? half : s.header_len;
    out.pid = kPidDirBroadcast;
    out.info = dir_broadcast_info(s.number, from, times_[begin], times_[begin], s.bytes.data() + from, to - from,
                                  to == s.header_len, begin + 1 == files_.size());
    if (to == s.header_len) {
      e.ranges.erase(e.ranges.begin());
    } else {
      end = 1;
    }
  } else {
    const StoreFile& s = files_[e.file];
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(piece_), end - begin);
    out.pid = kPidFileBroadcast;
    out.info = file_broadcast_info(s.number, s.file_type, begin, s.bytes.data() + begin, n, begin + n == s.bytes.size(),
                                   true);
    begin += n;
    if (begin >= end) e.ranges.erase(e.ranges.begin());
  }
  if (e.ranges.empty()) queue_.erase(queue_.begin());
  return true;
}

}  // namespace satcon::sim
