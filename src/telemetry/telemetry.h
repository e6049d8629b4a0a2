// Telemetry: calibration files and the tables made from them (per channel, the record read from
// its line and the value and grid cell of every raw byte); the choice of the current satellite,
// with its calibration table; telemetry frames to channel values, the grid and the totals line,
// status frames to their fields and the status line. The values and fields are what the screen
// shows, for consumers without a screen as well.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ax25/frame.h"
#include "kiss/kiss.h"
#include "satellites/satellites.h"
#include "screen/screen.h"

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

struct SatelliteState {
  int current_satellite = kNoSatellite;
  bool satellite_changed = false;
};

enum class SelectResult { unchanged, changed, missing_calibration };

// Looks for the names in table order; on a new one makes it current, flags the change and
// points `table` at its table from the source. missing_calibration: its file is missing or
// unusable (the source's failure() says why), `table` then points at the empty table; the
// console must end ("OOPS, ...").
SelectResult select_satellite(const FrameText& text, SatelliteState& state, ChannelTable*& table,
                              CalibrationSource& source);
// The same for the satellite a frame names, found already (kNoSatellite: none).
SelectResult select_named_satellite(int named, SatelliteState& state, ChannelTable*& table,
                                    CalibrationSource& source);

struct CurrentTotals {
  float total_array_c = 0;
  float bat_ch_cur = 0;
  float ifb = 0;
  float i_plus_10v = 0;
};

// One pair of a telemetry frame.
struct TlmValue {
  int channel;                  // channel number byte from the frame
  uint8_t raw;                  // raw value
  bool calibrated;              // channel < 80 with a loaded record
  float value;                  // engineering value, as the grid computes it (when calibrated)
  const ChannelRecord* record;  // name and units (when calibrated), else nullptr
};

// The most pairs a frame holds: from byte 20 to the longest frame, an odd last byte included.
inline constexpr int kMaxTlmPairs = (kMaxFrameLength - 20 + 1) / 2;

// Every pair of a formatted telemetry frame from byte 20, in frame order; gives the count (at
// most max). An odd last channel number pairs with raw 0.
int tlm_frame_values(const FrameBuffer& buffer, int len, const ChannelTable& table, TlmValue* out, int max);

// One field of a status line.
struct StatusField {
  const char* name;  // "TXA", "TXB", "TX Pwr", "SbT", "BCR", "SCR", "LP", "HI", "BT", "WC"
  unsigned value;
};

// The most fields a status line holds (PACSAT's).
inline constexpr int kMaxStatusFields = 10;

// The fields of the status line of the current satellite, in line order; gives the count (0 for
// no satellite). `info` is the offset of the frame's own information field (-1 when it has
// none). Fields past the frame's end (or past the end of its information text, or with no hex
// digit) are 0.
int status_frame_fields(const FrameBuffer& buffer, int len, int info, int current_satellite, StatusField* out,
                        int max);

// The cell text of one pair ("" when the channel is 80 or more or not loaded), updating the
// totals and the record's last_raw.
void decode_tlm_channel(int ch, uint8_t raw, ChannelTable& table, CurrentTotals& totals,
                        char (&cell)[kCellTextSize]);

// Writes the grid cells of every pair from byte 20 of the formatted frame, and the totals line
// at (24, 10) when the frame holds channel 23h, through the screen's standard output; keeps
// the raw value of each loaded channel in its last_raw.
void decode_tlm_frame(const FrameBuffer& buffer, int len, ChannelTable& table, CurrentTotals& totals,
                      TextScreen& screen);

// Writes the status line of the current satellite on row 25 (after blanking columns 1-36),
// from status_frame_fields. The line is built in `text`, overwriting the frame's text.
void decode_status_frame(const FrameBuffer& buffer, int len, int info, int current_satellite,
                         FrameText& text, TextScreen& screen);

}  // namespace satcon
