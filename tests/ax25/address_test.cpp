// The one AX.25 address decoder, by table of received bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ax25/frame.h"

namespace satcon {
namespace {

TEST(DecodeAddress, Table) {
  struct Case {
    uint8_t bytes[7];
    const char* call;  // the six characters, padding kept
    int ssid;
    bool command, last, call_extension;
  };
  // 'P'<<1 = A0h, 'A'<<1 = 82h, 'C'<<1 = 86h, 'S'<<1 = A6h, 'T'<<1 = A8h, ' '<<1 = 40h.
  const Case cases[] = {
      {{0xA0, 0x82, 0x86, 0xA6, 0x82, 0xA8, 0x76}, "PACSAT", 11, false, false, false},
      {{0xA8, 0x98, 0x9A, 0x40, 0x40, 0x40, 0xE1}, "TLM   ", 0, true, true, false},
      {{0xA8, 0x98, 0x9A, 0x40, 0x40, 0x40, 0x1F}, "TLM   ", 15, false, true, false},
      // The extension bit where a callsign byte should have it clear.
      {{0xA0, 0x82, 0x86, 0xA6, 0x82, 0xA9, 0x60}, "PACSAT", 0, false, false, true},
      // Bytes that are no characters still come back shifted, 0 included.
      {{0x00, 0xFE, 0x40, 0x40, 0x40, 0x40, 0x9E}, "\0\x7F    ", 15, true, false, false},
  };
  for (const Case& c : cases) {
    const DecodedAddress d = decode_address(c.bytes);
    EXPECT_EQ(std::string(d.call, sizeof d.call), std::string(c.call, 6)) << c.call;
    EXPECT_EQ(d.ssid, c.ssid) << c.call;
    EXPECT_EQ(d.command, c.command) << c.call;
    EXPECT_EQ(d.last, c.last) << c.call;
    EXPECT_EQ(call_extension(c.bytes), c.call_extension) << c.call;
  }
}

}  // namespace
}  // namespace satcon
