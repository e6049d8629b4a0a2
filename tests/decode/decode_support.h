// Helpers of the satcon-decode tests: source files, and a capture decoded in-process.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "decode/decode.h"
#include "telemetry/calibration.h"
#include "tnc/kiss.h"

namespace satcon::test {

// The fixed clock of the tests: 1989-02-14 06:07:08.250 UTC.
inline constexpr int64_t kClockMs = 603439628250;

inline std::string source_path(const std::string& rel) { return std::string(SATCON_SOURCE_DIR) + "/" + rel; }

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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

}  // namespace satcon::test
