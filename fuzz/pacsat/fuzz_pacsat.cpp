// Reads the input as a file broadcast, a directory broadcast and a PFH, and places every piece
// of the file broadcast reading in a hole list; checks the list's own sums.
#include <cstdint>
#include <cstdlib>

#include "pacsat/pacsat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace satcon;
  const int len = size > 4096 ? 4096 : static_cast<int>(size);
  FileBroadcast fb;
  HoleList holes;
  if (parse_file_broadcast(data, len, fb) == BroadcastError::none) {
    if (fb.data_len < 0 || fb.data + fb.data_len > data + len) std::abort();
    if (fb.last) holes.set_size(uint64_t{fb.offset} + static_cast<uint64_t>(fb.data_len));
  }
  DirBroadcast db;
  if (parse_dir_broadcast(data, len, db) == BroadcastError::none && db.data + db.data_len > data + len) std::abort();
  Pfh pfh;
  if (parse_pfh(data, static_cast<std::size_t>(len), pfh) == PfhError::none && pfh.header_len > len) std::abort();
  check_pacsat_file(data, static_cast<std::size_t>(len), pfh);
  // Pieces from the bytes themselves: pairs of 24-bit offsets and 8-bit lengths.
  for (int i = 0; i + 4 <= len; i += 4) {
    const uint32_t at = static_cast<uint32_t>(data[i] | (data[i + 1] << 8) | (data[i + 2] << 16));
    holes.add(at, uint64_t{at} + data[i + 3]);
  }
  uint64_t sum = 0;
  for (const auto& r : holes.ranges()) sum += r.second - r.first;
  if (sum != holes.bytes_held()) std::abort();
  return 0;
}
