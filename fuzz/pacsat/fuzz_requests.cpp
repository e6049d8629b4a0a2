// Requests, responses and PB status frames from arbitrary bytes, as a satellite's uplink or the
// air may bring them: what reads back must build back to the same bytes, and the file request
// made from any hole list stays within one frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pacsat/pacsat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace satcon;
  const int len = size > 1024 ? 1024 : static_cast<int>(size);
  FileRequest fr;
  if (parse_file_request(data, len, fr) == RequestError::none) {
    const auto back = build_file_request(fr);
    if (back.size() != static_cast<std::size_t>(len) || std::memcmp(back.data(), data, back.size()) != 0) std::abort();
  }
  DirRequest dr;
  if (parse_dir_request(data, len, dr) == RequestError::none) {
    const auto back = build_dir_request(dr);
    if (back.size() != static_cast<std::size_t>(len) || std::memcmp(back.data(), data, back.size()) != 0) std::abort();
  }
  PbResponse r;
  parse_pb_response(data, len, "G0ABC", r);
  PbStatus st;
  for (const char* dest : {"PBLIST", "PBFULL"}) {
    if (parse_pb_status(dest, data, len, st) && (st.count < 0 || st.count > kMaxPbEntries)) std::abort();
    for (int i = 0; i < st.count; ++i)
      if (std::strlen(st.entries[i].call) >= sizeof st.entries[i].call) std::abort();
  }
  HoleList held;
  for (int i = 0; i + 5 <= len; i += 5) {
    const uint32_t at = static_cast<uint32_t>(data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) | (data[i + 3] << 24));
    held.add(at, uint64_t{at} + data[i + 4]);
  }
  if (build_file_request(file_request_for(1, held)).size() > static_cast<std::size_t>(kMaxRequestInfo)) std::abort();
  return 0;
}
