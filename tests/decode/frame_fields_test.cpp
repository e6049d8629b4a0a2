// AX.25 address and control fields: tables of frames, and agreement with the frame text.
#include "ax25/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace satcon {
namespace {

struct Addr {
  const char* call;
  int ssid;
};

void put_address(std::vector<uint8_t>& out, Addr a, bool last) {
  const std::size_t n = std::strlen(a.call);
  for (std::size_t i = 0; i < 6; ++i) out.push_back(static_cast<uint8_t>((i < n ? a.call[i] : ' ') << 1));
  out.push_back(static_cast<uint8_t>(0x60 | (a.ssid << 1) | (last ? 1 : 0)));
}

std::vector<uint8_t> make_frame(const std::vector<Addr>& addrs, std::vector<uint8_t> tail) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i < addrs.size(); ++i) put_address(out, addrs[i], i + 1 == addrs.size());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

FrameFields parse(const std::vector<uint8_t>& f) {
  FrameFields out;
  parse_frame_fields(f.data(), static_cast<int>(f.size()), out);
  return out;
}

TEST(FrameFields, ControlByteTable) {
  struct Case {
    uint8_t control;
    const char* kind;
    int nr, ns, pf;
    bool pid;  // an I or UI frame, whose byte after the control is the PID
  };
  const Case cases[] = {
      {0x54, "I", 2, 2, 1, true},      // NR=2 P/F=1 NS=2
      {0x00, "I", 0, 0, 0, true},
      {0xFE, "I", 7, 7, 1, true},
      {0x41, "RR", 2, -1, 0, false},
      {0x45, "RNR", 2, -1, 0, false},
      {0x49, "REJ", 2, -1, 0, false},
      {0xB1, "RR", 5, -1, 1, false},
      {0x4D, "S", 2, -1, 0, false},    // bits 3-2 = 11: an S frame the text shows nothing for
      {0x2F, "SABM", -1, -1, 0, false},
      {0x3F, "SABM", -1, -1, 1, false},
      {0x43, "DISC", -1, -1, 0, false},
      {0x53, "DISC", -1, -1, 1, false},
      {0x63, "UA", -1, -1, 0, false},
      {0x73, "UA", -1, -1, 1, false},
      {0x0F, "DM", -1, -1, 0, false},
      {0x1F, "DM", -1, -1, 1, false},
      {0x07, "DM", -1, -1, 0, false},  // any of bits 3-2 with bits 7-5 clear reads as DM
      {0x87, "FRMR", -1, -1, 0, false},
      {0x97, "FRMR", -1, -1, 1, false},
      {0x03, "UI", -1, -1, 0, true},
      {0x13, "UI", -1, -1, 1, true},
      {0xA3, "U", -1, -1, 0, false},   // bits 7-5 of 5-7: nothing in the text
      {0xEF, "U", -1, -1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "control " << std::hex << int(c.control));
    const FrameFields f = parse(make_frame({{"TLM", 0}, {"DOVE", 1}}, {c.control, 0xF0, 'a', 'b'}));
    EXPECT_STREQ(control_kind_name(f.kind), c.kind);
    EXPECT_EQ(f.control, c.control);
    EXPECT_EQ(f.nr, c.nr);
    EXPECT_EQ(f.ns, c.ns);
    EXPECT_EQ(f.pf, c.pf);
    EXPECT_EQ(f.pid, c.pid ? 0xF0 : -1);
    // The information follows the PID where there is one, else the control byte.
    EXPECT_EQ(f.info_offset, c.pid ? 16 : 15);
    EXPECT_EQ(f.info_len, c.pid ? 2 : 3);
  }
}

TEST(FrameFields, AddressesAndTheirBounds) {
  auto call = [](const FrameFields& f, int i) {
    char buf[10];
    format_address(f.addresses[i], buf);
    return std::string(buf);
  };
  {
    // Digipeaters are kept, in order; SSIDs are decimal; padding is left out.
    const FrameFields f = parse(make_frame({{"TLM", 0}, {"PACSAT", 11}, {"WIDE1", 1}, {"RELAY", 15}}, {0x03, 0xF0}));
    ASSERT_EQ(f.address_count, 4);
    EXPECT_EQ(call(f, 0), "TLM-0");
    EXPECT_EQ(call(f, 1), "PACSAT-11");
    EXPECT_EQ(call(f, 2), "WIDE1-1");
    EXPECT_EQ(call(f, 3), "RELAY-15");
    EXPECT_EQ(f.kind, ControlKind::ui);
    EXPECT_EQ(f.info_len, 0);
  }
  {
    // A destination that marks itself last: one address, the control byte at 7.
    const FrameFields f = parse(make_frame({{"CQ", 0}}, {0x03, 0xF0, 'x', 'y', 'z', 'w', 'v', 'u'}));
    EXPECT_EQ(f.address_count, 1);
    EXPECT_EQ(f.kind, ControlKind::ui);
    EXPECT_EQ(f.info_offset, 9);
    EXPECT_EQ(f.info_len, 6);
  }
  {
    // No address marked last: the whole addresses that fit, then what remains is the control.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 3; ++i) put_address(bytes, {"ABC", i}, false);
    bytes.insert(bytes.end(), {0x41, 'x', 'y', 'z', 'w', 'v'});
    FrameFields f = parse(bytes);
    EXPECT_EQ(f.address_count, 3);
    EXPECT_EQ(f.kind, ControlKind::rr);
    EXPECT_EQ(f.info_len, 5);
    // Without the bytes after them, the control byte is the 0 after the frame: an I frame.
    bytes.resize(21);
    f = parse(bytes);
    EXPECT_EQ(f.address_count, 3);
    EXPECT_EQ(f.kind, ControlKind::i);
    EXPECT_EQ(f.control, 0);
    EXPECT_EQ(f.pid, -1);
    EXPECT_EQ(f.info_len, 0);
  }
  {
    // Addresses alone, and an I frame that ends at its control byte: no PID, no information.
    EXPECT_EQ(parse(make_frame({{"A", 0}, {"B", 0}}, {})).pid, -1);
    const FrameFields f = parse(make_frame({{"A", 0}, {"B", 0}}, {0x10}));
    EXPECT_EQ(f.kind, ControlKind::i);
    EXPECT_EQ(f.pid, -1);
    EXPECT_EQ(f.info_offset, 15);
    EXPECT_EQ(f.info_len, 0);
  }
  {
    // A 299-byte frame of addresses that never ends them stops at the 42 that fit.
    std::vector<uint8_t> bytes;
    while (bytes.size() + 7 <= static_cast<std::size_t>(kMaxFrameLength)) put_address(bytes, {"X", 1}, false);
    bytes.resize(kMaxFrameLength, 0x40);
    const FrameFields f = parse(bytes);
    EXPECT_EQ(f.address_count, kMaxAddresses);
    EXPECT_EQ(f.info_offset + f.info_len, kMaxFrameLength);
  }
}

// The fields say what the frame text says, for random frames: the header's callsigns and SSIDs,
// and the rendering the control byte gets.
TEST(FrameFields, AgreeWithTheFrameText) {
  std::mt19937 rng(7);
  for (int n = 0; n < 4000; ++n) {
    std::vector<uint8_t> bytes(14 + rng() % 40);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    // Mostly two or three proper addresses, sometimes whatever the bytes say.
    if (rng() % 4 != 0) {
      const std::size_t last = 1 + rng() % 2;
      for (std::size_t i = 0; i < 21 && i < bytes.size(); ++i) {
        if (i % 7 == 6) {
          bytes[i] = static_cast<uint8_t>((bytes[i] & 0xFE) | (i / 7 == last ? 1 : 0));
        } else {
          bytes[i] = static_cast<uint8_t>(("ABCDE 123"[rng() % 9]) << 1);
        }
      }
    }
    FrameFields f;
    parse_frame_fields(bytes.data(), static_cast<int>(bytes.size()), f);

    FrameBuffer buffer;
    std::memcpy(buffer.bytes, bytes.data(), bytes.size());
    FrameText text;
    int info_ptr = -1;
    const FrameInfo info = format_frame(buffer, static_cast<int>(bytes.size()), text, info_ptr, 0);
    const std::string t(text.text, text.len);
    SCOPED_TRACE(t);

    ASSERT_GE(f.address_count, 1);
    std::string header;
    if (f.address_count >= 2) header += f.addresses[1].call + std::string("-") + "0123456789ABCDEF"[f.addresses[1].ssid];
    header += std::string(">") + f.addresses[0].call + "-" + "0123456789ABCDEF"[f.addresses[0].ssid] + " ";
    ASSERT_EQ(t.substr(0, header.size()), header);
    const std::string rest = t.substr(header.size());

    const std::string kind = control_kind_name(f.kind);
    char expect[64] = "";
    if (kind == "I") {
      std::snprintf(expect, sizeof expect, "NR=%d P/F=%d NS=%d PID=%2X\n", f.nr, f.pf, f.ns, f.pid < 0 ? 0 : f.pid);
    } else if (kind == "RR" || kind == "RNR" || kind == "REJ") {
      std::snprintf(expect, sizeof expect, "%s NR=%d P/F=%d\n", kind.c_str(), f.nr, f.pf);
    } else if (kind == "SABM" || kind == "DISC" || kind == "UA" || kind == "DM") {
      std::snprintf(expect, sizeof expect, " %s\n", kind.c_str());
    } else if (kind == "FRMR") {
      std::snprintf(expect, sizeof expect, " FRMR");
    }
    if (kind == "UI") {
      EXPECT_EQ(rest.substr(0, 25), "Thu Jan 01 00:00:00 1970\n");
    } else {
      EXPECT_EQ(rest.substr(0, std::strlen(expect)), expect);
      if (kind == "S" || kind == "U") {
        EXPECT_EQ(rest, "");
      }
    }
    // The information field begins where the text's does.
    if (info.info >= 0) {
      EXPECT_EQ(info.info, f.info_offset);
    }
  }
}

}  // namespace
}  // namespace satcon
