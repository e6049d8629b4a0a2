// Helpers of the satcon-decode tests: source files, and a capture decoded in-process.
#pragma once

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "decode/decode.h"
#include "decode/records.h"
#include "kiss/kiss.h"
#include "support/files.h"
#include "telemetry/telemetry.h"

namespace satcon::test {

// The fixed clock of the tests: 1989-02-14 06:07:08.250 UTC.
inline constexpr int64_t kClockMs = 603439628250;

inline std::string source_path(const std::string& rel) { return std::string(SATCON_SOURCE_DIR) + "/" + rel; }

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::string& path) { return support::read_file(path).value_or(""); }

// The output of a capture in memory, decoded with the fixed clock and the calibration files of
// `cal_dir`; warnings are gathered when asked for.
inline std::string decode_bytes(const std::string& capture, OutputFormat format, const std::string& cal_dir,
                                std::vector<std::string>* warnings = nullptr) {
  FixedClock clock;
  clock.set_ms(kClockMs);
  StringSink sink;
  OutputBuffer out(sink);
  CalibrationDir calibration(cal_dir);
  Decoder decoder(format, calibration, clock, out, [warnings](const std::string& w) {
    if (warnings != nullptr) warnings->push_back(w);
  });
  decoder.begin();
  CaptureReader reader(reinterpret_cast<const uint8_t*>(capture.data()), capture.size());
  FrameBuffer buffer;
  for (int len; (len = reader.next_frame(buffer)) >= 0;) decoder.frame(buffer, len, reader.frame_time_ms());
  out.flush();
  return sink.data;
}

// Times in text, hex, JSON and CSV replaced by '#', so outputs made at different times compare.
inline std::string mask_times(std::string s) {
  // 'a': a letter, '9': a digit, anything else itself.
  static const char* const kShapes[] = {"aaa aaa 99 99:99:99 9999", "9999-99-99T99:99:99.999Z"};
  for (const char* shape : kShapes) {
    const std::size_t n = std::strlen(shape);
    for (std::size_t i = 0; i + n <= s.size(); ++i) {
      bool match = true;
      for (std::size_t k = 0; k < n && match; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        match = shape[k] == 'a' ? std::isalpha(c) != 0 : shape[k] == '9' ? std::isdigit(c) != 0 : c == shape[k];
      }
      if (match) s.replace(i, n, n, '#');
    }
  }
  return s;
}

}  // namespace satcon::test
