// Test frames: thin shapes over the simulator's build_frame and the KISS encoder.
#include "support/frames.h"

namespace satcon::support {

namespace {

Address to_address(std::string_view call, int ssid) { return Address{std::string(call), ssid}; }

}  // namespace

// The view's length decides, not a terminator, so zero bytes inside the text are kept.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes address(std::string_view call, int ssid, bool last) {
  Bytes out;
  sim::put_address(out, to_address(call, ssid), last);
  return out;
}

// The path is in the order the addresses are sent. With fewer than two entries, the missing
// addresses keep the values Frame starts with.
Bytes ax25_path(const std::vector<Address>& path, uint8_t control, int pid, std::string_view info) {
  Frame f;
  if (path.size() > 0) f.dst = path[0];
  if (path.size() > 1) f.src = path[1];
  if (path.size() > 2) f.digis.assign(path.begin() + 2, path.end());
  f.control = control;
  f.pid = pid;
  f.info = text_bytes(info);
  return build_frame(f);
}

Bytes ax25(std::string_view src, int src_ssid, std::string_view dst, int dst_ssid, uint8_t control, const Bytes& info) {
  Frame f;
  f.dst = to_address(dst, dst_ssid);
  f.src = to_address(src, src_ssid);
  f.control = control;
  // I frames (bit 0 clear) and UI frames, whatever their P/F bit.
  const bool has_pid = (control & 1) == 0 || (control & 0xEF) == kUi;
  // Masking with 0xEF drops the P/F bit: 0x13 becomes 0x03 and gets a PID, while 0x3F becomes 0x2F
  // and gets -1, which build_frame takes as none.
  f.pid = has_pid ? 0xF0 : -1;
  f.info = info;
  return build_frame(f);
}

// Sets neither control nor pid, so it relies on the defaults of sim::Frame for both.
Bytes ui(std::string_view src, int src_ssid, std::string_view dst, std::string_view info,
         const std::vector<Address>& via) {
  Frame f;
  f.dst = to_address(dst, 0);
  f.src = to_address(src, src_ssid);
  f.digis = via;
  f.info = text_bytes(info);
  return build_frame(f);
}

// Two 7-byte addresses, control and PID make 16 bytes, and a four-byte header brings the first
// pair to byte 20. A header of another length shifts the pairs.
Bytes tlm(std::string_view src, const Bytes& pairs, int src_ssid, std::string_view header) {
  Bytes info = text_bytes(header);
  info.insert(info.end(), pairs.begin(), pairs.end());
  return ax25(src, src_ssid, "TLM", 0, kUi, info);
}

Bytes kiss(const Bytes& frame, uint8_t command) {
  Bytes out;
  kiss_encode(frame.data(), frame.size(), command, out);
  return out;
}

// Unlike ax25(), this does not derive the PID from the control byte: a caller who sets a control
// byte without a PID must also reset pid, or F0h is still sent.
std::string ax25_frame(const Ax25Frame& f) {
  Frame frame;
  frame.dst = to_address(f.dest, f.dest_ssid);
  frame.src = to_address(f.src, f.src_ssid);
  for (const auto& [call, ssid] : f.digis) frame.digis.push_back(to_address(call, ssid));
  frame.control = f.control;
  frame.pid = f.pid ? *f.pid : -1;
  frame.info = text_bytes(f.info);
  return as_string(build_frame(frame));
}

std::string ax25_address(std::string_view call, int ssid, bool last) { return as_string(address(call, ssid, last)); }

std::string ui_frame(std::string_view src, int src_ssid, std::string_view dest, int dest_ssid, std::string_view info) {
  return as_string(ax25(src, src_ssid, dest, dest_ssid, kUi, text_bytes(info)));
}

// The string counterpart of kiss() above; the size goes along with the pointer, so frames
// containing zero bytes are encoded whole.
std::string kiss(std::string_view frame, uint8_t command) {
  Bytes out;
  kiss_encode(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), command, out);
  return as_string(out);
}

}  // namespace satcon::support
