// Which frames are forwarded, the request body byte for byte, answers, backoff and status text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sids/sids.h"
#include "support/frames.h"

namespace satcon::sids {
namespace {

using support::Bytes;
using std::chrono::milliseconds;

// A UI frame from src-ssid to TLM-0.
Bytes from(std::string_view src, int ssid, std::string_view info = "hi") { return support::ui(src, ssid, "TLM", info); }

TEST(NoradIdOf, SourceAddressDecides) {
  Bytes from_dest = from("PE1ABC", 0);
  // Destination DOVE, source an ordinary station.
  for (std::size_t i = 0; i < 6; ++i) from_dest[i] = static_cast<uint8_t>("DOVE  "[i] << 1);
  Bytes one_address = from("DOVE", 1);
  one_address[6] |= 0x01;  // destination marked last: bytes 7-13 are no address
  const Bytes with_digi = support::ui("LUSAT", 2, "TLM", "", {{"RELAY", 0}});
  Bytes odd_bit = from("WEBER", 0);
  odd_bit[7] |= 0x01;  // a callsign byte with its low bit set is not "W"
  Bytes nul_padded = from("DOVE", 0);
  nul_padded[11] = nul_padded[12] = 0;

  const struct {
    Bytes frame;
    std::size_t len;
    int norad;
    const char* why;
  } cases[] = {
      {from("PACSAT", 11), 18, 20439, "PACSAT-11"},
      {from("DOVE", 1), 18, 20440, "DOVE-1, space padded"},
      {from("WEBER", 0), 18, 20441, "WEBER-0"},
      {from("LUSAT", 15), 18, 20442, "LUSAT-15"},
      {from("LUSAT", 0), 14, 20442, "addresses alone"},
      {with_digi, with_digi.size(), 20442, "digipeated: the source is still bytes 7-13"},
      {from("PE1ABC", 0, "DOVE"), 22, 0, "a station naming DOVE in its text"},
      {from_dest, from_dest.size(), 0, "DOVE as destination"},
      {one_address, one_address.size(), 0, "one address only"},
      {from("DOVEX", 0), 18, 0, "longer callsign"},
      {from("DOV", 0), 18, 0, "shorter callsign"},
      {from("dove", 0), 18, 0, "lower case is another callsign"},
      {odd_bit, odd_bit.size(), 0, "callsign byte with bit 0 set"},
      {nul_padded, nul_padded.size(), 0, "padded with NULs instead of spaces"},
      {from("DOVE", 1), 13, 0, "shorter than two addresses"},
  };
  for (const auto& c : cases) EXPECT_EQ(norad_id_of(c.frame.data(), c.len), c.norad) << c.why;
}

TEST(FormatTimestamp, IsoUtcWithMilliseconds) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {1797850562800, "2026-12-21T10:56:02.800Z"},
      {951868799999, "2000-02-29T23:59:59.999Z"},  // leap day of a century leap year
      {1709251200000, "2024-03-01T00:00:00.000Z"},
      {4107585600050, "2100-03-01T12:00:00.050Z"},  // 2100 is no leap year
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    char buf[kIsoTimeSize];
    ASSERT_TRUE(format_timestamp(c.ms, buf)) << c.ms;
    EXPECT_STREQ(buf, c.text);
  }
  for (int64_t ms : {int64_t{-1}, int64_t{253402300800000}, INT64_MAX, INT64_MIN}) {
    char buf[kIsoTimeSize] = "x";
    EXPECT_FALSE(format_timestamp(ms, buf)) << ms;
    EXPECT_STREQ(buf, "");
  }
}

TEST(FormatDegrees, ShortestDecimalAndHemisphere) {
  const struct {
    double deg;
    char pos, neg;
    const char* text;
  } cases[] = {
      {52.01, 'N', 'S', "52.01N"}, {4.35, 'E', 'W', "4.35E"},   {-4.35, 'E', 'W', "4.35W"},
      {-33.8688, 'N', 'S', "33.8688S"}, {0.0, 'N', 'S', "0N"}, {-0.0, 'E', 'W', "0E"},
      {180, 'E', 'W', "180E"},     {-90, 'N', 'S', "90S"},     {0.1, 'E', 'W', "0.1E"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_degrees(c.deg, c.pos, c.neg), c.text) << c.deg;
}

TEST(BuildBody, FieldsInOrderFormEncoded) {
  const Station station{"PE1ABC-7", 52.01, -4.35};
  const Bytes frame = from("DOVE", 1, std::string_view("\x00\x0D\xC0\xFF", 4));
  std::string body;
  ASSERT_TRUE(build_body(station, "0.1.0", 20440, 1797850562800, frame.data(), frame.size(), body));
  EXPECT_EQ(body,
            "noradID=20440&source=PE1ABC-7&timestamp=2026-12-21T10%3A56%3A02.800Z"
            "&frame=A8989A40404060889EAC8A40406303F0000DC0FF"
            "&locator=longLat&longitude=4.35W&latitude=52.01N&version=0.1.0");
}

TEST(BuildBody, EncodesWhatTheFormSetDoesNotAllow) {
  const Station station{"K1A", -90, 180};
  const Bytes frame = from("LUSAT", 0, "");
  std::string body;
  ASSERT_TRUE(build_body(station, "1.0 beta+2/x&y=z~", 20442, 0, frame.data(), frame.size(), body));
  EXPECT_EQ(body,
            "noradID=20442&source=K1A&timestamp=1970-01-01T00%3A00%3A00.000Z"
            "&frame=A8989A4040406098AAA682A8406103F0"
            "&locator=longLat&longitude=180E&latitude=90S&version=1.0+beta%2B2%2Fx%26y%3Dz%7E");
}

TEST(BuildBody, TimeOutsideIsoYearsIsRefused) {
  const Bytes frame = from("DOVE", 0);
  std::string body = "old";
  EXPECT_FALSE(build_body(Station{"K1A", 0, 0}, "1", 20440, -5, frame.data(), frame.size(), body));
}

TEST(ClassifyAnswer, ByHttpStatus) {
  const struct {
    long status;
    Answer answer;
  } cases[] = {
      {200, Answer::accepted}, {201, Answer::accepted}, {204, Answer::accepted}, {299, Answer::accepted},
      {500, Answer::retry},    {503, Answer::retry},    {599, Answer::retry},    {429, Answer::retry},
      {408, Answer::retry},    {400, Answer::refused},  {401, Answer::refused},  {404, Answer::refused},
      {413, Answer::refused},  {499, Answer::refused},  {301, Answer::refused},  {100, Answer::refused},
      {600, Answer::refused},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_answer(c.status), c.answer) << c.status;
}

TEST(BackoffDelay, DoublesFromBaseUpToLimit) {
  const milliseconds base(1000), limit(300000);
  const struct {
    int failures;
    long long ms;
  } cases[] = {
      {0, 0}, {1, 1000}, {2, 2000}, {3, 4000}, {8, 128000}, {9, 256000}, {10, 300000}, {1000000, 300000},
  };
  for (const auto& c : cases) EXPECT_EQ(backoff_delay(c.failures, base, limit).count(), c.ms) << c.failures;
  // The tests' shrunken values follow the same rule.
  EXPECT_EQ(backoff_delay(3, milliseconds(5), milliseconds(12)).count(), 12);
}

TEST(FormatStatus, WaitingCountAndWorstState) {
  const struct {
    uint64_t waiting;
    State state;
    const char* text;
  } cases[] = {
      {0, State::ok, "SiDS 0"},
      {12, State::ok, "SiDS 12"},
      {12, State::refused, "SiDS 12 refused"},
      {3, State::unreachable, "SiDS 3 unreachable"},
      {1, State::busy, "SiDS 1 busy"},
      {UINT64_MAX, State::queue_error, "SiDS 18446744073709551615 queue error"},
  };
  for (const auto& c : cases) {
    Status st;
    st.waiting = c.waiting;
    st.state = c.state;
    char buf[kStatusTextSize];
    format_status(st, buf);
    EXPECT_STREQ(buf, c.text);
  }
}

}  // namespace
}  // namespace satcon::sids
