// PACSAT broadcast frames, file headers and hole lists, from bytes laid out by hand after the
// protocol documents (crcs from the CRC-16/XMODEM catalogue algorithm, high byte first; sums by
// hand).
#include "pacsat/pacsat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace satcon {
namespace {

using Bytes = std::vector<uint8_t>;

// A file of 93 bytes: a PFH with every mandatory item and one unknown item 77h, then a body of
// 14 bytes ("Hello, world\r\n").
const Bytes kPfh1 = {
    0xAA, 0x55,                                            // flag
    0x01, 0x00, 0x04, 0x34, 0x12, 0x00, 0x00,              // file number 1234h
    0x02, 0x00, 0x08, 'H', 'E', 'L', 'L', 'O', ' ', ' ', ' ',  // name
    0x03, 0x00, 0x03, 'T', 'X', 'T',                       // extension
    0x04, 0x00, 0x04, 0x5D, 0x00, 0x00, 0x00,              // file size 93
    0x05, 0x00, 0x04, 0x4D, 0x3C, 0x1B, 0x2A,              // create time
    0x06, 0x00, 0x04, 0x4E, 0x3C, 0x1B, 0x2A,              // last modified
    0x07, 0x00, 0x01, 0x00,                                // SEU flag
    0x08, 0x00, 0x01, 0x00,                                // file type 0 (ASCII)
    0x09, 0x00, 0x02, 0x7F, 0x04,                          // body checksum 047Fh
    0x0A, 0x00, 0x02, 0xCA, 0x07,                          // header checksum 07CAh
    0x0B, 0x00, 0x02, 0x4F, 0x00,                          // body offset 79
    0x77, 0x00, 0x03, 0x01, 0x02, 0x03,                    // an item no document names
    0x00, 0x00, 0x00,                                      // end
};
const std::string kBody1 = "Hello, world\r\n";

// A message: mandatory items, all extended ones, a title and keywords; 162 header bytes.
const Bytes kPfh2 = {
    0xAA, 0x55, 0x01, 0x00, 0x04, 0x2A, 0x00, 0x00, 0x00, 0x02, 0x00, 0x08, 'M', 'S', 'G', ' ', ' ', ' ', ' ', ' ',
    0x03, 0x00, 0x03, ' ', ' ', ' ', 0x04, 0x00, 0x04, 0xB0, 0x00, 0x00, 0x00, 0x05, 0x00, 0x04, 0x4D, 0x3C, 0x1B,
    0x2A, 0x06, 0x00, 0x04, 0x4E, 0x3C, 0x1B, 0x2A, 0x07, 0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x09, 0x00, 0x02,
    0xC1, 0x04, 0x0A, 0x00, 0x02, 0xC3, 0x13, 0x0B, 0x00, 0x02, 0xA2, 0x00,
    0x10, 0x00, 0x06, 'G', '0', 'K', '8', 'K', 'A',        // source
    0x11, 0x00, 0x06, 'G', '0', 'K', '8', 'K', 'A',        // uploader
    0x12, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A,              // upload time
    0x13, 0x00, 0x01, 0x00,                                // download count
    0x14, 0x00, 0x03, 'A', 'L', 'L',                       // destination
    0x15, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // downloader
    0x16, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,              // download time
    0x17, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,              // expire time
    0x18, 0x00, 0x01, 0x00,                                // priority
    0x22, 0x00, 0x11, 'K', 'e', 'p', 's', ' ', 'f', 'o', 'r', ' ', 't', 'h', 'e', ' ', 'w', 'e', 'e', 'k',  // title
    0x23, 0x00, 0x04, 'K', 'E', 'P', 'S',                  // keywords
    0x00, 0x00, 0x00,
};

Bytes file1() {
  Bytes f = kPfh1;
  f.insert(f.end(), kBody1.begin(), kBody1.end());
  return f;
}

TEST(PacsatCrc, CatalogueCheckValue) {
  const char* s = "123456789";
  EXPECT_EQ(pacsat_crc(reinterpret_cast<const uint8_t*>(s), 9), 0x31C3);
}

TEST(Pfh, MandatoryItemsReadIntoFieldsAndUnknownKept) {
  Pfh p;
  ASSERT_EQ(parse_pfh(kPfh1.data(), kPfh1.size(), p), PfhError::none);
  EXPECT_EQ(p.file_number, 0x1234u);
  EXPECT_STREQ(p.name.text, "HELLO");
  EXPECT_STREQ(p.ext.text, "TXT");
  EXPECT_EQ(p.file_size, 93u);
  EXPECT_EQ(p.create_time, 0x2A1B3C4Du);
  EXPECT_EQ(p.modified_time, 0x2A1B3C4Eu);
  EXPECT_EQ(p.body_checksum, 0x047F);
  EXPECT_EQ(p.header_checksum, 0x07CA);
  EXPECT_EQ(p.body_offset, 79);
  EXPECT_EQ(p.header_len, 79);
  EXPECT_FALSE(p.extended);
  EXPECT_EQ(p.compression, -1);
  ASSERT_EQ(p.unknown_count, 1);
  EXPECT_EQ(p.unknown[0].id, 0x77);
  ASSERT_EQ(p.unknown[0].len, 3);
  EXPECT_EQ(p.unknown[0].data[2], 0x03);
}

TEST(Pfh, MessageWithExtendedItems) {
  Pfh p;
  ASSERT_EQ(parse_pfh(kPfh2.data(), kPfh2.size(), p), PfhError::none);
  EXPECT_TRUE(p.extended);
  EXPECT_EQ(p.file_number, 0x2Au);
  EXPECT_STREQ(p.name.text, "MSG");
  EXPECT_STREQ(p.ext.text, "");
  EXPECT_STREQ(p.source.text, "G0K8KA");
  EXPECT_STREQ(p.destination.text, "ALL");
  EXPECT_STREQ(p.downloader.text, "");
  EXPECT_EQ(p.upload_time, 0x2A000000u);
  EXPECT_STREQ(p.title.text, "Keps for the week");
  EXPECT_STREQ(p.keywords.text, "KEPS");
  EXPECT_EQ(p.header_len, 162);
}

TEST(Pfh, RefusalsByName) {
  struct Case {
    const char* what;
    std::size_t at;   // byte changed (npos: cut instead)
    uint8_t value;
    std::size_t cut;  // bytes kept
    PfhError want;
  };
  const std::size_t npos = static_cast<std::size_t>(-1);
  const Case cases[] = {
      {"a name byte changed: checksum no longer matches", 12, 'J', 0, PfhError::bad_checksum},
      {"the flag's second byte", 1, 0x56, 0, PfhError::bad_flag},
      {"cut inside the end item", npos, 0, 77, PfhError::incomplete},
      {"cut inside an item's data", npos, 0, 30, PfhError::incomplete},
      {"file size item of three bytes", 28, 0x03, 0, PfhError::bad_item},
      {"file number item becomes unknown item 0Ch", 2, 0x0C, 0, PfhError::missing_mandatory},
  };
  for (const Case& c : cases) {
    Bytes b = kPfh1;
    if (c.at != npos) b[c.at] = c.value; else b.resize(c.cut);
    Pfh p;
    EXPECT_EQ(parse_pfh(b.data(), b.size(), p), c.want) << c.what;
  }
}

TEST(Pfh, WholeFileChecksAgainstItsSizeAndBodySum) {
  Bytes f = file1();
  Pfh p;
  EXPECT_EQ(check_pacsat_file(f.data(), f.size(), p), PfhError::none);
  f.back() = '!';  // one body byte differs: the body sum no longer matches
  EXPECT_EQ(check_pacsat_file(f.data(), f.size(), p), PfhError::bad_checksum);
  f.pop_back();  // shorter than its size
  EXPECT_EQ(check_pacsat_file(f.data(), f.size(), p), PfhError::incomplete);
}

TEST(FileBroadcast, FramesOfTheDocumentLayout) {
  // First 30 bytes of the file at offset 0, Of set, no length.
  const Bytes first = {0x02, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, 0x55, 0x01, 0x00, 0x04, 0x34,
                       0x12, 0x00, 0x00, 0x02, 0x00, 0x08, 0x48, 0x45, 0x4C, 0x4C, 0x4F, 0x20, 0x20, 0x20, 0x03,
                       0x00, 0x03, 0x54, 0x58, 0x54, 0x04, 0x00, 0x04, 0x5D, 0x89, 0x8C};
  FileBroadcast fb;
  ASSERT_EQ(parse_file_broadcast(first.data(), static_cast<int>(first.size()), fb), BroadcastError::none);
  EXPECT_EQ(fb.file_number, 0x1234u);
  EXPECT_EQ(fb.file_type, 0);
  EXPECT_EQ(fb.offset, 0u);
  EXPECT_FALSE(fb.has_length);
  EXPECT_FALSE(fb.last);
  ASSERT_EQ(fb.data_len, 30);
  EXPECT_EQ(0, std::memcmp(fb.data, kPfh1.data(), 30));
  EXPECT_EQ(fb.crc, 0x898C);

  // Of left 0 (still bytes), a 24-bit offset 012345h, file type FFh.
  const Bytes far = {0x00, 0x02, 0x01, 0x00, 0x00, 0xFF, 0x45, 0x23, 0x01, 'a', 'b', 'c', 0x4E, 0x92};
  ASSERT_EQ(parse_file_broadcast(far.data(), static_cast<int>(far.size()), fb), BroadcastError::none);
  EXPECT_EQ(fb.file_number, 0x0102u);
  EXPECT_EQ(fb.file_type, 0xFF);
  EXPECT_EQ(fb.offset, 0x012345u);
  EXPECT_EQ(fb.data_len, 3);

  // The rest from offset 30, with L (63 bytes) and E.
  const Bytes rest = {0x23, 0x34, 0x12, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00,
                      0x04, 0x4D, 0x3C, 0x1B, 0x2A, 0x06, 0x00, 0x04, 0x4E, 0x3C, 0x1B, 0x2A, 0x07, 0x00, 0x01, 0x00,
                      0x08, 0x00, 0x01, 0x00, 0x09, 0x00, 0x02, 0x7F, 0x04, 0x0A, 0x00, 0x02, 0xCA, 0x07, 0x0B, 0x00,
                      0x02, 0x4F, 0x00, 0x77, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x48, 0x65, 0x6C, 0x6C,
                      0x6F, 0x2C, 0x20, 0x77, 0x6F, 0x72, 0x6C, 0x64, 0x0D, 0x0A, 0xEC, 0xD6};
  ASSERT_EQ(parse_file_broadcast(rest.data(), static_cast<int>(rest.size()), fb), BroadcastError::none);
  EXPECT_EQ(fb.offset, 30u);
  EXPECT_TRUE(fb.has_length);
  EXPECT_EQ(fb.length, 63);
  EXPECT_TRUE(fb.last);
  EXPECT_EQ(fb.data_len, 63);

  struct Case {
    const char* what;
    Bytes bytes;
    BroadcastError want;
  };
  Bytes bad_crc = far;
  bad_crc[10] = 'B';
  const Case refused[] = {
      {"a data byte changed", bad_crc, BroadcastError::bad_crc},
      {"header and crc only, one byte short", Bytes(far.begin(), far.begin() + 10), BroadcastError::too_short},
      {"version 1 (crc over the changed flags)", {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x9C, 0xEF}, BroadcastError::version},
      {"bit 4: a request", {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0x53, 0xFE}, BroadcastError::request},
      {"reserved bit 7", {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0xBF, 0xB2}, BroadcastError::reserved_flags},
      {"L with length 5 and 0 data bytes", {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00, 0x27, 0xBC},
       BroadcastError::length_mismatch},
  };
  for (const Case& c : refused) {
    FileBroadcast out;
    EXPECT_EQ(parse_file_broadcast(c.bytes.data(), static_cast<int>(c.bytes.size()), out), c.want) << c.what;
  }
}

TEST(DirBroadcast, PfhInOneFrameAndInTwo) {
  // Header of the whole PFH of file 2Ah, E and N set.
  Bytes one = {0x60, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29, 0x00, 0x00, 0x00, 0x2A};
  one.insert(one.end(), kPfh2.begin(), kPfh2.end());
  one.push_back(0x6D);
  one.push_back(0xB7);
  DirBroadcast d;
  ASSERT_EQ(parse_dir_broadcast(one.data(), static_cast<int>(one.size()), d), BroadcastError::none);
  EXPECT_EQ(d.file_number, 0x2Au);
  EXPECT_EQ(d.offset, 0u);
  EXPECT_EQ(d.t_old, 0x29000000u);
  EXPECT_EQ(d.t_new, 0x2A000000u);
  EXPECT_TRUE(d.last);
  EXPECT_TRUE(d.newest);
  ASSERT_EQ(d.data_len, 162);
  EXPECT_EQ(0, std::memcmp(d.data, kPfh2.data(), kPfh2.size()));

  // Its first 20 bytes alone: no E; the PFH does not read yet.
  const Bytes head = {0x00, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29, 0x00,
                      0x00, 0x00, 0x2A, 0xAA, 0x55, 0x01, 0x00, 0x04, 0x2A, 0x00, 0x00, 0x00, 0x02, 0x00,
                      0x08, 0x4D, 0x53, 0x47, 0x20, 0x20, 0x20, 0x20, 0x20, 0xDE, 0x34};
  ASSERT_EQ(parse_dir_broadcast(head.data(), static_cast<int>(head.size()), d), BroadcastError::none);
  EXPECT_FALSE(d.last);
  EXPECT_EQ(d.data_len, 20);
  Pfh p;
  EXPECT_EQ(parse_pfh(d.data, static_cast<std::size_t>(d.data_len), p), PfhError::incomplete);

  Bytes wrong = head;
  wrong.back() ^= 0x01;
  EXPECT_EQ(parse_dir_broadcast(wrong.data(), static_cast<int>(wrong.size()), d), BroadcastError::bad_crc);
  Bytes typed = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0xE2};
  EXPECT_EQ(parse_dir_broadcast(typed.data(), static_cast<int>(typed.size()), d), BroadcastError::dir_type);
  EXPECT_EQ(parse_dir_broadcast(head.data(), 18, d), BroadcastError::too_short);
}

struct Piece {
  uint32_t begin;
  uint64_t end;
  bool taken;
};

TEST(HoleList, PiecesInAnyOrderDuplicatesAndOverlaps) {
  struct Case {
    const char* what;
    int64_t size;  // -1: not known
    std::vector<Piece> pieces;
    uint64_t held;
    std::size_t holes;
    bool complete;
  };
  const Case cases[] = {
      {"in order", 100, {{0, 40, true}, {40, 100, true}}, 100, 0, true},
      {"out of order", 100, {{60, 100, true}, {0, 30, true}, {30, 60, true}}, 100, 0, true},
      {"duplicate", 100, {{0, 50, true}, {0, 50, true}}, 50, 1, false},
      {"overlaps bridging two", 100, {{0, 20, true}, {50, 70, true}, {10, 60, true}}, 70, 1, false},
      {"one inside another", 100, {{10, 90, true}, {20, 30, true}}, 80, 2, false},
      {"piece past the end is cut", 100, {{80, 150, true}}, 20, 1, false},
      {"piece wholly past the end is refused", 100, {{100, 120, false}, {200, 300, false}}, 0, 1, false},
      {"zero-length file is complete with nothing", 0, {{0, 10, false}}, 0, 0, true},
      {"size not known: never complete", -1, {{0, 100, true}}, 100, 1, false},
      {"empty piece", 100, {{5, 5, false}}, 0, 1, false},
  };
  for (const Case& c : cases) {
    HoleList h;
    if (c.size >= 0) h.set_size(static_cast<uint64_t>(c.size));
    for (const Piece& p : c.pieces) EXPECT_EQ(h.add(p.begin, p.end), p.taken) << c.what;
    EXPECT_EQ(h.bytes_held(), c.held) << c.what;
    EXPECT_EQ(h.hole_count(), c.holes) << c.what;
    EXPECT_EQ(h.complete(), c.complete) << c.what;
  }
}

TEST(HoleList, SizeLearnedLaterCutsAndTheFirstSizeHolds) {
  HoleList h;
  h.add(0, 50);
  h.add(70, 120);
  h.set_size(80);
  EXPECT_EQ(h.bytes_held(), 60u);
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  h.holes(holes);
  ASSERT_EQ(holes.size(), 1u);
  EXPECT_EQ(holes[0], (std::pair<uint64_t, uint64_t>{50, 70}));
  h.set_size(1000);  // a later, different size does not widen it
  EXPECT_EQ(h.size(), 80);
  h.add(50, 70);
  EXPECT_TRUE(h.complete());
  EXPECT_TRUE(h.holds(0, 80));
}

TEST(HoleList, FragmentationIsBounded) {
  HoleList h;
  h.set_size(uint64_t{1} << 24);
  std::size_t taken = 0;
  for (uint32_t i = 0; i < 2 * HoleList::kMaxRanges; ++i) taken += h.add(i * 4, i * 4 + 1) ? 1 : 0;
  EXPECT_EQ(taken, HoleList::kMaxRanges);
  EXPECT_EQ(h.ranges().size(), HoleList::kMaxRanges);
  // A piece that joins existing ranges is still taken.
  EXPECT_TRUE(h.add(1, 4));
}

}  // namespace
}  // namespace satcon
