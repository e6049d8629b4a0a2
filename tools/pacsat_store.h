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

namespace satcon::sim {

// The satellite's side of requests: it reads the file and directory requests stations send to
// its broadcast callsign, answers each with OK or NO (the file is not in the store: -2), keeps
// the stations on its broadcast queue (PB) and sends what they asked for, the queue's head
// first, announcing the queue in PB status frames.
class PacsatServer {
 public:
  static constexpr std::size_t kMaxQueue = 4;
  PacsatServer(int satellite, std::vector<StoreFile> files, std::size_t piece_bytes = 200);

  // One AX.25 frame from the uplink (as a TNC gives it); false when it is not a request to this
  // satellite (it is then ignored).
  bool uplink(const uint8_t* frame, std::size_t len);
  // The next frame to send instead of the round-robin broadcast, or false: answers first, then
  // a PB status now and then while the queue is not empty, then the pieces asked for.
  bool next(Frame& out);
  // The PB status frame for the queue as it is.
  Frame pb_status() const;

  std::size_t queued() const { return queue_.size(); }
  uint64_t requests() const { return requests_; }
  uint64_t refused() const { return refused_; }

 private:
  struct Entry {
    std::string station;  // without SSID
    bool directory = false;
    std::size_t file = 0;                                 // index into files_, for a file
    std::vector<std::pair<uint32_t, uint32_t>> ranges;    // [begin, end) still to send
  };
  void answer(const std::string& station, int ssid, bool ok, int code);
  void enqueue(Entry e);

  int sat_;
  std::vector<StoreFile> files_;
  std::vector<uint32_t> times_;  // per file: the upload (or creation) time its PFH gives
  std::size_t piece_;
  std::vector<Frame> answers_;
  std::vector<Entry> queue_;
  unsigned served_since_status_ = 0;
  uint64_t requests_ = 0, refused_ = 0;
};

}  // namespace satcon::sim
