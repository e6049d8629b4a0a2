// Raw AX.25 frames built byte by byte for the forwarding tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace satcon::sids::test {

using Bytes = std::vector<uint8_t>;

// One address: six callsign characters shifted left (space padded), then the SSID byte.
inline void put_address(Bytes& out, std::string_view call, int ssid, bool last) {
  for (std::size_t i = 0; i < 6; ++i) out.push_back(static_cast<uint8_t>((i < call.size() ? call[i] : ' ') << 1));
  out.push_back(static_cast<uint8_t>(0x60 | (ssid << 1) | (last ? 1 : 0)));
}

// A UI frame from `src`-`ssid` to TLM-0 with `info`.
inline Bytes ui_frame(std::string_view src, int ssid, const Bytes& info = {'h', 'i'}) {
  Bytes f;
  put_address(f, "TLM", 0, false);
  put_address(f, src, ssid, true);
  f.push_back(0x03);
  f.push_back(0xF0);
  f.insert(f.end(), info.begin(), info.end());
  return f;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Upper-case hex, written independently of the code under test.
inline std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(digits[x >> 4]);
    out.push_back(digits[x & 15]);
  }
  return out;
}

}  // namespace satcon::sids::test
