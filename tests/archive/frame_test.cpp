// Archive records: bounded text fields, addresses from a frame's bytes, the converters from the
// telemetry module's arrays, and the status text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "support/frames.h"
#include "telemetry/telemetry.h"

namespace satcon {
namespace {

std::vector<uint8_t> frame_bytes(const std::string& src, int src_ssid, const std::string& dst, int dst_ssid) {
  return support::ax25(src, src_ssid, dst, dst_ssid, support::kUi, support::text_bytes("hi"));
}

TEST(ArchivedBytes, AddressesAreReadFromTheAddressField) {
  struct Case {
    const char* src;
    int src_ssid;
    const char* dst;
    int dst_ssid;
    const char* source;
    const char* destination;
  };
  const Case cases[] = {
      {"DOVE", 1, "TLM", 0, "DOVE-1", "TLM-0"},            // padding left out, SSID 0 kept
      {"PACSAT", 11, "STATUS", 15, "PACSAT-11", "STATUS-15"},  // six characters, two-digit SSIDs
      {"W", 0, "A1B2C3", 7, "W-0", "A1B2C3-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<uint8_t> b = frame_bytes(c.src, c.src_ssid, c.dst, c.dst_ssid);
    ArchivedFrame f;
    set_archived_bytes(f, b.data(), static_cast<int>(b.size()));
    EXPECT_STREQ(f.source, c.source);
    EXPECT_STREQ(f.destination, c.destination);
    ASSERT_EQ(f.len, static_cast<int>(b.size()));
    EXPECT_EQ(std::memcmp(f.bytes, b.data(), b.size()), 0);
  }
}

TEST(ArchivedBytes, OddBytesShortAndLongFrames) {
  // Callsign bytes that are not printable ASCII once shifted: shown as '?', never copied raw.
  std::vector<uint8_t> b = frame_bytes("AB", 3, "CD", 4);
  b[7] = 0x01 << 1;   // control character
  b[8] = 0xFF;        // shifted, 7Fh (DEL)
  ArchivedFrame f;
  set_archived_bytes(f, b.data(), static_cast<int>(b.size()));
  EXPECT_STREQ(f.source, "?\?-3");

  // Shorter than two addresses: no addresses, bytes kept.
  const uint8_t shorter[] = {1, 2, 3};
  set_archived_bytes(f, shorter, 3);
  EXPECT_EQ(f.len, 3);
  EXPECT_STREQ(f.source, "");
  EXPECT_STREQ(f.destination, "");

  // Longer than a frame can be: cut to 299, nothing written past the field.
  std::vector<uint8_t> huge(1000, 0x42);
  set_archived_bytes(f, huge.data(), static_cast<int>(huge.size()));
  EXPECT_EQ(f.len, kArchiveFrameBytes);
  set_archived_bytes(f, huge.data(), -5);
  EXPECT_EQ(f.len, 0);
}

TEST(ArchiveText, FieldsAreCutAndTerminated) {
  char field[kArchiveUnitsSize];
  std::memset(field, 'x', sizeof field);
  set_archive_text(field, "milliampere");
  EXPECT_STREQ(field, "milliam");  // 7 characters
  EXPECT_EQ(std::strlen(field), sizeof field - 1);
  set_archive_text(field, "V");
  EXPECT_STREQ(field, "V");
  // Past the terminator it is zero, so two fields with the same text compare equal bytewise.
  for (std::size_t i = 1; i < sizeof field; ++i) EXPECT_EQ(field[i], '\0');

  char name[4] = {'a', 'b', 'c', 'd'};  // a full field without a terminator
  EXPECT_EQ(strnlen_bounded(name, sizeof name), 4u);
}

// The shapes the telemetry module hands over.
struct Table {
  ChannelRecord records[4];
  uint64_t generation;
};
struct TlmValue {
  int channel;
  uint8_t raw;
  bool calibrated;
  float value;
  const ChannelRecord* record;
};
struct StatusField {
  const char* name;
  unsigned value;
};

TEST(ArchiveConverters, TelemetryAndStatusArrays) {
  Table table{};
  table.generation = 7;
  ChannelRecord& bat = table.records[2];
  std::strcpy(bat.name, "Bat V");
  std::strcpy(bat.units, "V");
  ChannelRecord& full = table.records[3];
  std::memset(full.name, 'N', sizeof full.name);  // no terminator: cut at the field's end
  std::strcpy(full.units, "degC");
  const TlmValue values[] = {
      {2, 200, true, 12.5f, &bat},
      {3, 7, true, -1.25f, &full},
      {90, 9, false, 0.0f, nullptr},  // no record (channel 80 or more)
  };
  ArchiveTableLabels<Table> labels;
  ArchivedFrame f;
  add_tlm_values(f, labels, table, values, 3);
  ASSERT_EQ(f.values.size(), 3u);
  EXPECT_EQ(f.values[0].channel, 2);
  EXPECT_STREQ(f.label_of(f.values[0]).name, "Bat V");
  EXPECT_EQ(f.values[0].raw, 200u);
  EXPECT_TRUE(f.values[0].calibrated);
  EXPECT_EQ(f.values[0].value, 12.5f);
  EXPECT_STREQ(f.label_of(f.values[0]).units, "V");
  EXPECT_EQ(std::string(f.label_of(f.values[1]).name), std::string(15, 'N'));
  EXPECT_STREQ(f.label_of(f.values[1]).units, "degC");
  EXPECT_EQ(f.values[2].channel, 90);
  EXPECT_FALSE(f.values[2].calibrated);
  EXPECT_STREQ(f.label_of(f.values[2]).name, "");
  EXPECT_STREQ(f.label_of(f.values[2]).units, "");

  // Frames of one table share its labels until it is loaded again.
  ArchivedFrame g;
  add_tlm_values(g, labels, table, values, 1);
  EXPECT_EQ(g.labels, f.labels);
  std::strcpy(bat.name, "Battery");
  table.generation = 8;
  add_tlm_values(g, labels, table, values, 1);
  EXPECT_NE(g.labels, f.labels);
  EXPECT_STREQ(g.label_of(g.values[1]).name, "Battery");
  EXPECT_STREQ(f.label_of(f.values[0]).name, "Bat V") << "a frame already made keeps its names";

  const StatusField fields[] = {{"TXA", 1}, {"TX Pwr", 10}, {"BCR", 0x5C}, {"TXA", 0}};
  ArchivedFrame s;
  add_status_fields(s, fields, 4);
  ASSERT_EQ(s.values.size(), 4u);
  EXPECT_EQ(s.values[1].channel, -1);
  EXPECT_STREQ(s.label_of(s.values[1]).name, "TX Pwr");
  EXPECT_EQ(s.values[2].raw, 0x5Cu);
  EXPECT_TRUE(s.values[2].calibrated);
  EXPECT_EQ(s.values[2].value, 92.0f);
  EXPECT_EQ(s.values[3].label, s.values[0].label) << "one label for one name";
  EXPECT_EQ(s.labels->size(), 3u);

  // A label past the list reads as empty rather than out of bounds.
  ArchivedValue stray;
  stray.label = 999;
  EXPECT_STREQ(s.label_of(stray).name, "");
}

TEST(ArchiveStatusText, SaysWhatIsWrongAndWhatWaits) {
  struct Case {
    bool ok;
    const char* reason;
    uint64_t waiting, dropped;
    const char* text;
  };
  const Case cases[] = {
      {true, "", 0, 0, ""},         // nothing to tell
      {true, "", 120, 0, ""},       // values on their way are normal
      {false, "disk full", 160, 0, "archive: disk full, 160 values waiting"},
      {false, "read-only", 1000000, 80, "archive: read-only, 1000000 values waiting, 80 values lost"},
      {true, "", 0, 5, "archive: 5 values lost"},  // working again, but the loss stays shown
  };
  for (const Case& c : cases) {
    ArchiveState s;
    s.ok = c.ok;
    s.reason = c.reason;
    s.values_waiting = c.waiting;
    s.values_dropped = c.dropped;
    EXPECT_EQ(archive_status_text(s), c.text);
  }
}

}  // namespace
}  // namespace satcon
