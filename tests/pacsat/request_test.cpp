// PACSAT requests and responses against bytes laid out by hand from the broadcast protocol's
// request section and its flags correction, and the directory broadcast document.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ax25/frame.h"
#include "kiss/kiss.h"
#include "pacsat/pacsat.h"

namespace satcon {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(PacsatRequest, FileRequestsAreLaidOutAsTheProtocolSays) {
  struct Case {
    const char* what;
    FileRequest request;
    Bytes bytes;
  } cases[] = {
      {"start sending file 14F4h, block size F4h",
       {kFileRequestStart, 0x14F4, 0xF4, {}},
       {0x10, 0xF4, 0x14, 0x00, 0x00, 0xF4, 0x00}},
      {"stop sending",
       {kFileRequestStop, 0x01020304, 0x0100, {}},
       {0x11, 0x04, 0x03, 0x02, 0x01, 0x00, 0x01}},
      {"one hole: 3266 bytes held, the rest asked for (as a station sent it)",
       {kFileRequestHoles, 0x14F4, 0xF4, {{3266, 0xFFFF}}},
       {0x12, 0xF4, 0x14, 0x00, 0x00, 0xF4, 0x00, 0xC2, 0x0C, 0x00, 0xFF, 0xFF}},
      {"two holes, a 24-bit offset",
       {kFileRequestHoles, 7, 244, {{0, 200}, {0x123456, 0x0102}}},
       {0x12, 0x07, 0x00, 0x00, 0x00, 0xF4, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x56, 0x34, 0x12, 0x02, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(build_file_request(c.request), c.bytes);
    FileRequest back;
    ASSERT_EQ(parse_file_request(c.bytes.data(), static_cast<int>(c.bytes.size()), back), RequestError::none);
    EXPECT_EQ(back.flags, c.request.flags);
    EXPECT_EQ(back.file_number, c.request.file_number);
    EXPECT_EQ(back.block_size, c.request.block_size);
    EXPECT_EQ(back.holes, c.request.holes);
  }
}

TEST(PacsatRequest, DirectoryFillRequestsAreLaidOutAsTheProtocolSays) {
  // Holes of upload times, newest first, the first one open-ended (7FFFFFFFh).
  const DirRequest r{kDirRequestHoles, 0xF4, {{0x5C35DD8C, kDirHoleOpenEnd}, {0x5C35A0F0, 0x5C35B8A0}}};
  const Bytes want = {0x10, 0xF4, 0x00,                                          // flags, block size
                      0x8C, 0xDD, 0x35, 0x5C, 0xFF, 0xFF, 0xFF, 0x7F,            // hole 1
                      0xF0, 0xA0, 0x35, 0x5C, 0xA0, 0xB8, 0x35, 0x5C};           // hole 2
  EXPECT_EQ(build_dir_request(r), want);
  DirRequest back;
  ASSERT_EQ(parse_dir_request(want.data(), static_cast<int>(want.size()), back), RequestError::none);
  EXPECT_EQ(back.block_size, 0xF4);
  EXPECT_EQ(back.holes, r.holes);
}

TEST(PacsatRequest, MalformedRequestsAreRefusedWithTheirReason) {
  struct Case {
    Bytes bytes;
    bool dir;
    RequestError want;
  } cases[] = {
      {{0x12, 0, 0, 0, 0, 0xF4}, false, RequestError::too_short},             // header cut
      {{0x02, 0, 0, 0, 0, 0xF4, 0}, false, RequestError::not_request},        // bit 4 clear: a broadcast
      {{0x16, 0, 0, 0, 0, 0xF4, 0}, false, RequestError::version},            // version 1
      {{0x32, 0, 0, 0, 0, 0xF4, 0}, false, RequestError::reserved_flags},     // bit 5
      {{0x13, 0, 0, 0, 0, 0xF4, 0}, false, RequestError::bad_command},        // CC 11
      {{0x12, 0, 0, 0, 0, 0xF4, 0, 1, 2, 3}, false, RequestError::trailing},  // a hole cut short
      {{0x10, 0, 0, 0, 0, 0xF4, 0, 1, 2, 3, 4, 5}, false, RequestError::trailing},  // holes after start
      {{0x10, 0xF4}, true, RequestError::too_short},
      {{0x11, 0xF4, 0}, true, RequestError::bad_command},
      {{0x10, 0xF4, 0, 1, 2, 3, 4}, true, RequestError::trailing},
  };
  for (const Case& c : cases) {
    FileRequest f;
    DirRequest d;
    const int n = static_cast<int>(c.bytes.size());
    EXPECT_EQ(c.dir ? parse_dir_request(c.bytes.data(), n, d) : parse_file_request(c.bytes.data(), n, f), c.want)
        << request_error_name(c.want);
  }
}

TEST(PacsatRequest, AFileRequestAsksForWhatTheHoleListLacks) {
  HoleList nothing;
  EXPECT_EQ(file_request_for(9, nothing).flags, kFileRequestStart);

  HoleList held;
  held.set_size(100000);
  held.add(0, 1000);
  held.add(2000, 3000);
  const FileRequest r = file_request_for(9, held);
  EXPECT_EQ(r.flags, kFileRequestHoles);
  // 1000-2000, then 3000 to the end cut to the 16-bit length.
  EXPECT_EQ(r.holes, (std::vector<FileHole>{{1000, 1000}, {3000, 0xFFFF}}));

  // Size unknown: the last hole is open and asked for by its first 65535 bytes.
  HoleList open;
  open.add(0, 500);
  EXPECT_EQ(file_request_for(1, open).holes, (std::vector<FileHole>{{500, 0xFFFF}}));

  // More holes than a frame takes: the first 49, and the frame stays within 256 bytes.
  HoleList many;
  many.set_size(10000);
  for (uint32_t i = 0; i < 100; ++i) many.add(i * 100, i * 100 + 50);
  const FileRequest m = file_request_for(2, many);
  EXPECT_EQ(m.holes.size(), static_cast<std::size_t>(kMaxFileHoles));
  EXPECT_EQ(m.holes.front(), (FileHole{50, 50}));
  EXPECT_LE(build_file_request(m).size(), static_cast<std::size_t>(kMaxRequestInfo));
}

TEST(PacsatRequest, DirectoryHolesAreTheGapsSinceTheOldestAskedFor) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> held;
    uint32_t since;
    std::vector<DirHole> want;
  } cases[] = {
      {"nothing held: one open hole", {}, 1000, {{1000, kDirHoleOpenEnd}}},
      {"entries up to 2000: everything newer", {{1000, 2000}}, 1000, {{2001, kDirHoleOpenEnd}}},
      {"a gap between two runs, overlaps merged",
       {{3000, 4000}, {1000, 2000}, {1500, 2500}},
       500,
       {{4001, kDirHoleOpenEnd}, {2501, 2999}, {500, 999}}},
      {"older than `since` is not asked for", {{100, 200}, {300, 400}}, 250, {{401, kDirHoleOpenEnd}, {250, 299}}},
      {"held to the open end", {{0, kDirHoleOpenEnd}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(directory_holes(c.held, c.since), c.want);
  }
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t i = 0; i < 100; ++i) runs.push_back({i * 10, i * 10 + 5});
  const auto holes = directory_holes(runs, 0);
  ASSERT_EQ(holes.size(), static_cast<std::size_t>(kMaxDirHoles));
  EXPECT_EQ(holes.front(), (DirHole{996, kDirHoleOpenEnd}));  // newest first
}

TEST(PacsatResponse, OkAndNoAreReadForThisStationOnly) {
  struct Case {
    const char* text;
    bool read;
    bool ok;
    int code;
  } cases[] = {
      {"OK G0ABC", true, true, 0},
      {"OK g0abc\r", true, true, 0},
      {"NO -2 G0ABC", true, false, -2},
      {"NO -3 G0ABC", true, false, -3},
      {"OK K1XYZ", false, false, 0},   // another station's
      {"NO -2 K1XYZ", false, false, 0},
      {"NO 2 G0ABC", false, false, 0},  // not a negative code
      {"NO -x G0ABC", false, false, 0},
      {"OK", false, false, 0},
      {"OKAY G0ABC", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes b = text(c.text);
    PbResponse r;
    ASSERT_EQ(parse_pb_response(b.data(), static_cast<int>(b.size()), "G0ABC", r), c.read);
    if (!c.read) continue;
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.code, c.code);
    // The simulator's text reads back the same.
    const Bytes again = text(format_pb_response(r.ok, r.code, "G0ABC").c_str());
    PbResponse r2;
    ASSERT_TRUE(parse_pb_response(again.data(), static_cast<int>(again.size()), "G0ABC", r2));
    EXPECT_EQ(r2.code, r.code);
  }
  char buf[24];
  EXPECT_STREQ(pb_error_text(-2, buf), "file not available");
  EXPECT_STREQ(pb_error_text(-3, buf), "file not downloadable");
  EXPECT_STREQ(pb_error_text(-17, buf), "error -17");
  EXPECT_FALSE(pb_error_final(kPbTemporary));
  EXPECT_TRUE(pb_error_final(kPbNoSuchFile));
}

TEST(PacsatResponse, PbStatusListsTheQueue) {
  PbStatus s;
  const Bytes empty = text("PB Empty.");
  ASSERT_TRUE(parse_pb_status("PBLIST", empty.data(), static_cast<int>(empty.size()), s));
  EXPECT_EQ(s.count, 0);
  EXPECT_FALSE(s.holds("G0ABC"));

  const Bytes list = text("PB: K1XYZ G0ABC\\D N0CALL.");
  ASSERT_TRUE(parse_pb_status("PBFULL", list.data(), static_cast<int>(list.size()), s));
  EXPECT_EQ(s.kind, PbStatus::Kind::full);
  ASSERT_EQ(s.count, 3);
  EXPECT_STREQ(s.entries[1].call, "G0ABC");
  EXPECT_TRUE(s.entries[1].directory);
  EXPECT_STREQ(s.entries[2].call, "N0CALL");
  EXPECT_TRUE(s.holds("g0abc"));
  EXPECT_FALSE(s.holds("G0AB"));

  EXPECT_TRUE(parse_pb_status("PBSHUT", nullptr, 0, s));
  EXPECT_EQ(s.kind, PbStatus::Kind::shut);
  EXPECT_FALSE(parse_pb_status("QST", list.data(), static_cast<int>(list.size()), s));
  const Bytes other = text("Open ABCD.");
  EXPECT_FALSE(parse_pb_status("PBLIST", other.data(), static_cast<int>(other.size()), s));

  EXPECT_EQ(format_pb_status({}), "PB Empty.");
  EXPECT_EQ(format_pb_status({{"K1XYZ", false}, {"G0ABC", true}}), "PB: K1XYZ G0ABC\\D");
}

TEST(StationAddress, OnlyAnAx25CallsignIsTaken) {
  struct Case {
    const char* text;
    const char* call;  // null: refused
    int ssid;
  } cases[] = {
      {"G0ABC", "G0ABC", 0},     {"g0abc-7", "G0ABC", 7}, {"K1X-15", "K1X", 15}, {"5B4AZ", "5B4AZ", 0},
      {"ABCDEF", nullptr, 0},    // no digit
      {"G0ABCDE", nullptr, 0},   // seven characters
      {"G0/K8KA", nullptr, 0},   // not letters and digits
      {"G0ABC-16", nullptr, 0},  {"G0ABC-", nullptr, 0},  {"G0ABC-1-2", nullptr, 0},
      {"", nullptr, 0},          {"-1", nullptr, 0},      {"G0ABC-007", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AddressField a;
    const char* why = nullptr;
    ASSERT_EQ(parse_station_address(c.text, a, &why), c.call != nullptr);
    if (c.call == nullptr) {
      EXPECT_NE(why, nullptr);
      continue;
    }
    EXPECT_STREQ(a.call, c.call);
    EXPECT_EQ(a.ssid, c.ssid);
  }
}

TEST(StationAddress, AUiRequestFrameAndItsKissFormAreByteExact) {
  AddressField sat, me;
  ASSERT_TRUE(parse_station_address("PACSA1-11", sat, nullptr));
  std::strcpy(sat.call, "PACSAT");  // the satellite's call has no digit; the builder takes any
  ASSERT_TRUE(parse_station_address("G0ABC-3", me, nullptr));
  const Bytes info = {0x10, 0xF4, 0x00, 0xDB, 0xC0};  // with bytes KISS must escape
  uint8_t frame[300];
  const int n = build_ui_frame(sat, me, 0xBD, info.data(), static_cast<int>(info.size()), frame, sizeof frame);
  const Bytes want = {
      'P' << 1, 'A' << 1, 'C' << 1, 'S' << 1, 'A' << 1, 'T' << 1, 0xF6,  // 60h | 11 << 1 | command bit
      'G' << 1, '0' << 1, 'A' << 1, 'B' << 1, 'C' << 1, ' ' << 1, 0x67,  // 60h | 3 << 1 | last address
      0x03, 0xBD, 0x10, 0xF4, 0x00, 0xDB, 0xC0};
  ASSERT_EQ(Bytes(frame, frame + n), want);

  std::vector<uint8_t> kiss;
  kiss_encode(frame, static_cast<std::size_t>(n), kKissData, kiss);
  Bytes want_kiss = {0xC0, 0x00};
  want_kiss.insert(want_kiss.end(), want.begin(), want.end() - 2);
  want_kiss.insert(want_kiss.end(), {0xDB, 0xDD, 0xDB, 0xDC, 0xC0});
  EXPECT_EQ(kiss, want_kiss);

  // The frame reads back as the receive path reads frames.
  FrameFields f;
  parse_frame_fields(frame, n, f);
  EXPECT_EQ(f.kind, ControlKind::ui);
  EXPECT_EQ(f.pid, 0xBD);
  EXPECT_STREQ(f.addresses[1].call, "G0ABC");

  EXPECT_EQ(build_ui_frame(sat, me, 0xBB, info.data(), 284, frame, sizeof frame), -1);  // past a FrameBuffer
  EXPECT_EQ(build_ui_frame(sat, me, 0xBB, info.data(), 5, frame, 20), -1);               // past `cap`
}

}  // namespace
}  // namespace satcon
