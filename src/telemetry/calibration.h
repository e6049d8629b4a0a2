// Calibration files and the tables made from them: per channel, the record read from its line
// and the value and grid cell of every raw byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace satcon {

inline constexpr int kChannelCount = 80;
// A raw telemetry value is one byte.
inline constexpr int kRawValues = 256;
// One grid cell: 25 characters and a terminator.
inline constexpr int kCellTextSize = 26;
// A grid field: the cell padded to 25 characters, then three blanks ("%-25.25s   ").
inline constexpr int kCellFieldWidth = kCellTextSize - 1 + 3;

struct ChannelRecord {
  uint8_t number;    // low 8 bits of the hex channel number of the line (not used for placement)
  char name[16];     // at most 15 characters, cut at ':'
  char units[9];     // first word, at most 7 characters
  uint8_t loaded;    // 1 when filled from the calibration file
  uint8_t last_raw;  // raw value of the latest sample
  float a, b, c;     // value = a + b*x + c*x*x
};

// What a loaded channel shows for each raw byte, made once from its record.
struct ChannelCells {
  float value[kRawValues];                  // ((c*x) + b)*x + a as a 32-bit float
  uint8_t cell_len[kRawValues];             // length of the cell text "%-14.14s %7.3f %c" cut to 25
  char field[kRawValues][kCellFieldWidth];  // that text padded to the grid field, no terminator
  bool plain;                               // no field holds a CR or LF (a name may)
};

struct ChannelTable {
  ChannelRecord records[kChannelCount];
  ChannelCells cells[kChannelCount];  // meaningful for loaded records only
  // Changes whenever a record's name, units or coefficients may have (a load, a calibration),
  // so that what was made from the table can tell it is stale. 0: never loaded.
  uint64_t generation;
  void clear();                       // every record and cell to zero
};

// A table with no channel loaded, for before any satellite and for a satellite without a
// usable file. Shared: nothing writes an unloaded record.
ChannelTable& empty_channel_table();

// Makes the values and cells of record `ch` from its name, units and coefficients.
void calibrate_channel(ChannelTable& table, int ch);

// Fills `table` from the bytes of a calibration file (cleared first) and calibrates every
// loaded record. Line k is record k; lines of 79 or more characters fill one record per
// 79-character piece plus the rest; a CR before the LF is part of the line end; Ctrl-Z ends
// the file; records past 80 are ignored. A coefficient is a plain decimal number (sign, digits,
// point, exponent); anything else in its column (hex, inf, nan, a word) gives 0.
void parse_calibration(std::string_view file, ChannelTable& table);

// Where satellites' tables come from. The real one reads files named after the satellite in a
// directory; tests may plug in their own.
class CalibrationSource {
 public:
  virtual ~CalibrationSource() = default;
  // The satellite's table, owned by the source and valid as long as it lives; nullptr when
  // its file is missing or cannot be used, with failure() saying why.
  virtual ChannelTable* load_calibration(int index) = 0;
  // One line on the latest failure: "cannot use calibration file PATH: REASON" ("" if none).
  virtual const std::string& failure() const = 0;
  // A descriptor that polls readable when a file may have changed, or -1 when the source
  // finds out for itself; take_changes() then takes the news. A caller takes them at each
  // wake-up before the frames that came with it, so that an edit made before a frame was sent
  // is seen at that frame.
  virtual int watch_fd() const { return -1; }
  virtual void take_changes() {}
};

class CalibrationDir final : public CalibrationSource {
 public:
  // Watches the directory with inotify where it can; where it cannot (no inotify, no watch
  // left, a path through a symbolic link), every load looks at the file with a stat.
  explicit CalibrationDir(std::string dir = ".");
  ~CalibrationDir() override;
  CalibrationDir(const CalibrationDir&) = delete;
  CalibrationDir& operator=(const CalibrationDir&) = delete;
  // The cached table while the file keeps its device, inode, size and modification time;
  // the file read and parsed again into the same table otherwise. Watched, the cached table
  // is given without a look at the file while no change to it was taken; else one stat. A
  // file that is not a regular one is refused without blocking.
  ChannelTable* load_calibration(int index) override;
  const std::string& failure() const override { return failure_; }
  // The inotify descriptor (-1 when not watching); it stays open, and quiet, once a watch is
  // given up.
  int watch_fd() const override { return notify_fd_; }
  // Takes the changes waiting on watch_fd() without blocking.
  void take_changes() override;
  // True while changes come from inotify.
  bool watching() const { return dir_wd_ >= 0; }

 private:
  struct Cached;
  void watch_loaded(int index, const char* path);
  void stop_watching();
  std::string dir_;
  std::string failure_;
  std::unique_ptr<Cached[]> cached_;  // one per satellite
  int notify_fd_ = -1;
  int dir_wd_ = -1;  // -1: not watching
};

}  // namespace satcon
