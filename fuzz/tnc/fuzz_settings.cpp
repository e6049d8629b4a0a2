// Any bytes as a settings string: checked on a NUL-terminated copy, and when accepted, the
// summary line is formatted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tnc/port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<char> copy(data, data + size);
  copy.push_back('\0');
  satcon::ComSettings s;
  if (satcon::check_com_settings(copy.data(), s) == nullptr) {
    if (s.port_index < 0 || s.port_index > 7 || s.init_byte > 0xFF) std::abort();
    char line[64];
    satcon::format_settings_summary(s, line, sizeof line);
  }
  return 0;
}
