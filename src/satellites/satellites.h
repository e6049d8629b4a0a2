// The four satellites: one table for every module that names them, counts them or looks them up.
#pragma once

namespace satcon {

// The order of the table, which is also the order frames are searched for the names in.
enum SatelliteIndex : int { kPacsat = 0, kDove = 1, kWeber = 2, kLusat = 3, kNoSatellite = 4 };
inline constexpr int kSatelliteCount = kNoSatellite;

struct SatelliteInfo {
  // As the satellite signs its frames; also the name of its calibration file and of its folder
  // of PACSAT files.
  const char* name;
  int catalog_number;      // NORAD, as element sets and SiDS carry it
  double downlink_mhz;     // its usual downlink, for the Doppler shift
  const char* aliases[3];  // what element sets of other sources call it
};

inline constexpr SatelliteInfo kSatellites[kSatelliteCount] = {
    {"PACSAT", 20439, 437.026, {"AO-16", "AO16", "OSCAR 16"}},
    {"DOVE", 20440, 145.825, {"DO-17", "DO17", "OSCAR 17"}},
    {"WEBER", 20441, 437.075, {"WO-18", "WEBERSAT", "OSCAR 18"}},
    {"LUSAT", 20442, 437.125, {"LO-19", "LO19", "OSCAR 19"}},
};

// "PACSAT", "DOVE", "WEBER", "LUSAT"; "" for kNoSatellite or any other index.
constexpr const char* satellite_name(int index) {
  return index >= 0 && index < kSatelliteCount ? kSatellites[index].name : "";
}

}  // namespace satcon
