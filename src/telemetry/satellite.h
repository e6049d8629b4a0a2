// The four satellites, their calibration tables and the choice of the current one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ax25/frame_text.h"

namespace satcon {

enum SatelliteIndex : int { kPacsat = 0, kDove = 1, kWeber = 2, kLusat = 3, kNoSatellite = 4 };

// "PACSAT", "DOVE", "WEBER", "LUSAT"; "" for kNoSatellite. Also the calibration file names.
const char* satellite_name(int index);

inline constexpr int kChannelCount = 80;

struct ChannelRecord {
  uint8_t number;    // low 8 bits of the hex channel number of the line (not used for placement)
  char name[16];     // at most 15 characters, cut at ':'
  char units[9];     // first word, at most 7 characters
  uint8_t loaded;    // 1 when filled from the calibration file
  uint8_t last_raw;  // raw value of the latest sample
  float a, b, c;     // value = a + b*x + c*x*x
};

struct ChannelTable {
  ChannelRecord records[kChannelCount];
  void clear();  // every record to zero
};

// Fills `table` from the bytes of a calibration file (cleared first). Line k is record k;
// lines of 79 or more characters fill one record per 79-character piece plus the rest; a CR
// before the LF is part of the line end; Ctrl-Z ends the file; records past 80 are ignored.
void parse_calibration(std::string_view file, ChannelTable& table);

// Where calibration files come from. The real one reads files named after the satellite in a
// directory; tests may plug in their own.
class CalibrationSource {
 public:
  virtual ~CalibrationSource() = default;
  // Loads the satellite's table; false (errno set) when its file cannot be opened.
  virtual bool load_calibration(int index, ChannelTable& table) = 0;
};

class CalibrationDir final : public CalibrationSource {
 public:
  explicit CalibrationDir(std::string dir = ".") : dir_(std::move(dir)) {}
  bool load_calibration(int index, ChannelTable& table) override;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

struct SatelliteState {
  int current_satellite = kNoSatellite;
  bool satellite_changed = false;
};

enum class SelectResult { unchanged, changed, missing_calibration };

// Looks for the names in table order; on a new one makes it current, flags the change and
// loads its table. missing_calibration means the program must end ("OOPS, ...").
SelectResult select_satellite(const FrameText& text, SatelliteState& state, ChannelTable& table,
                              CalibrationSource& source);

}  // namespace satcon
