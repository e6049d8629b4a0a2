// The simulated PACSAT store and its broadcasts.
#include "pacsat_store.h"

#include <algorithm>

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
  put16(out, crc16(out));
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
  put16(out, crc16(out));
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
