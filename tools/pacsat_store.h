// The satellite's side of PACSAT broadcasts: a small store of files with real PACSAT File
// Headers, sent piece by piece with directory entries between, round-robin, as a PACSAT does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

namespace satcon::sim {

// What a file's PFH says beside its size and checksums.
struct PfhSpec {
  uint32_t number = 0;
  std::string name, ext;      // at most 8 and 3 characters
  uint8_t file_type = 0;      // 0: ASCII text
  uint32_t create_time = 0;
  bool message = false;       // with the extended items (source, destination, upload time, ...)
  std::string source, destination, title, keywords;
  uint32_t upload_time = 0;
};

// The file: its PFH (mandatory items; the extended ones for a message; title and keywords when
// given) with the size, checksums and body offset worked out, then the body.
std::vector<uint8_t> make_pacsat_file(const PfhSpec& spec, const std::vector<uint8_t>& body);

// Information fields, little-endian, each ending in its CRC.
std::vector<uint8_t> file_broadcast_info(uint32_t number, uint8_t file_type, uint32_t offset, const uint8_t* data,
                                         std::size_t n, bool last, bool with_length);
std::vector<uint8_t> dir_broadcast_info(uint32_t number, uint32_t offset, uint32_t t_old, uint32_t t_new,
                                        const uint8_t* data, std::size_t n, bool last, bool newest);

// A store's files, one of each kind the demo shows: a text file, a message with an extended
// header, a binary file, and one larger than one pass carries.
struct StoreFile {
  uint32_t number = 0;
  std::vector<uint8_t> bytes;  // the whole file as the satellite holds it
  uint32_t header_len = 0;
  uint8_t file_type = 0;
};
std::vector<StoreFile> demo_store(int satellite);

// Broadcast frames of a store, round-robin: a piece of the next file, and now and then a
// directory entry (the whole PFH in one or two frames).
class Broadcaster {
 public:
  Broadcaster(int satellite, std::vector<StoreFile> files, std::size_t piece_bytes = 200);
  Frame next();
  const std::vector<StoreFile>& files() const { return files_; }

 private:
  int sat_;
  std::vector<StoreFile> files_;
  std::size_t piece_;
  std::size_t file_ = 0;               // the file whose piece comes next
  std::vector<std::size_t> offset_;    // per file: where its next piece starts
  std::size_t dir_file_ = 0;           // the file whose directory entry comes next
  std::size_t dir_part_ = 0;           // 0 or 1: the half of a long PFH
  unsigned count_ = 0;
};

}  // namespace satcon::sim
