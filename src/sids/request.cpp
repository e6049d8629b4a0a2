// The pure side of forwarding: which frames go, the request body, answers, backoff, status text.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "ax25/frame.h"
#include "satellites/satellites.h"
#include "sids/sids.h"

namespace satcon::sids {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// application/x-www-form-urlencoded: letters, digits and *-._ stay, space is +, the rest %XX.
void append_encoded(std::string& out, std::string_view s) {
  for (char ch : s) {
    // Where char is signed, a byte of UTF-8 text above 0x7F would be negative, and ch >> 4 would
    // index kHex before its start. As unsigned, 0xC3 gives digits 12 and 3, so "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

// Zero is the answer for every frame that is not forwarded. The length test has to stand first,
// since both addresses are read from the raw bytes without any further check.
int norad_id_of(const uint8_t* frame, std::size_t len) {
  // A destination marked as the last address leaves the frame without a source.
  if (len < 2 * kAddressBytes || decode_address(frame).last) return 0;
  if (call_extension(frame + kAddressBytes)) return 0;
  const DecodedAddress source = decode_address(frame + kAddressBytes);
  for (const SatelliteInfo& sat : kSatellites) {
    const std::string_view name = sat.name;
    bool match = true;
    // The whole field is compared, with a blank expected at each place past the end of the name,
    // so a longer callsign that merely begins with a satellite's name does not match.
    for (std::size_t k = 0; k < sizeof source.call && match; ++k)
      match = source.call[k] == (k < name.size() ? name[k] : ' ');
    if (match) return sat.catalog_number;
  }
  return 0;
}

bool format_timestamp(int64_t ms, char (&buf)[kIsoTimeSize]) {
  // A negative time never reaches format_iso_time, so the buffer is emptied here first.
  buf[0] = '\0';
  return ms >= 0 && format_iso_time(ms, buf);
}

std::string format_degrees(double degrees, char positive, char negative) {
  char buf[40];
  // Shortest round-trip form, so 52.01 stays "52.01" rather than gaining float noise.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, std::fabs(degrees));
  // to_chars writes no terminator, hence the string made from the pointer pair. The sign is
  // carried by the letter alone: -4.35 with E and W becomes "4.35W", and zero takes the positive
  // letter.
  std::string out = ec == std::errc() ? std::string(buf, end) : std::string("0");
  out.push_back(degrees < 0 ? negative : positive);
  return out;
}

bool build_body(const Station& station, std::string_view version, int norad_id, int64_t time_ms,
                const uint8_t* frame, std::size_t len, std::string& body) {
  char timestamp[kIsoTimeSize];
  // Checked before body is touched, so a false return leaves the caller's string as it was.
  if (!format_timestamp(time_ms, timestamp)) return false;
  body.clear();
  body.reserve(160 + 2 * len);
  body += "noradID=";
  body += std::to_string(norad_id);
  body += "&source=";
  append_encoded(body, station.callsign);
  body += "&timestamp=";
  append_encoded(body, timestamp);
  body += "&frame=";
  // Hex digits need no form encoding and are appended directly, two per byte: 0x8A becomes "8A".
  for (std::size_t i = 0; i < len; ++i) {
    body.push_back(kHex[frame[i] >> 4]);
    body.push_back(kHex[frame[i] & 0x0F]);
  }
  body += "&locator=longLat&longitude=";
  append_encoded(body, format_degrees(station.longitude, 'E', 'W'));
  body += "&latitude=";
  append_encoded(body, format_degrees(station.latitude, 'N', 'S'));
  body += "&version=";
  append_encoded(body, version);
  return true;
}

// Zero and negative values end as refused, so a request that got no HTTP status must be sorted out
// before calling this.
Answer classify_answer(long http_status) {
  if (http_status >= 200 && http_status <= 299) return Answer::accepted;
  // 408 is the server's own timeout, as passing as a dropped connection.
  if (http_status == 408 || http_status == 429 || (http_status >= 500 && http_status <= 599))
    return Answer::retry;
  return Answer::refused;
}

std::chrono::milliseconds backoff_delay(int failures, std::chrono::milliseconds base,
                                        std::chrono::milliseconds limit) {
  if (failures <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds d = base;
  // With base 1000 and limit 300000, failure 1 waits 1000 ms, failure 9 waits 256000, and failure
  // 10 reaches 512000, which the return cuts to 300000. Stopping at the limit also keeps a long
  // run of failures from overflowing the count.
  for (int i = 1; i < failures && d < limit; ++i) d *= 2;
  return d < limit ? d : limit;
}

void format_status(const Status& status, char (&buf)[kStatusTextSize]) {
  const char* word = "";
  switch (status.state) {
    case State::ok: break;
    case State::refused: word = " refused"; break;
    case State::busy: word = " busy"; break;
    case State::unreachable: word = " unreachable"; break;
    case State::queue_error: word = " queue error"; break;
  }
  // The longest text is 5 characters, 20 digits and a 12-character word, 37 in all, which fits
  // kStatusTextSize with its terminator.
  std::snprintf(buf, sizeof buf, "SiDS %llu%s", static_cast<unsigned long long>(status.waiting), word);
}

}  // namespace satcon::sids
