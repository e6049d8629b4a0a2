// The pages' files, compiled into the program (the web module's own; not part of web.h).
#pragma once

#include <cstddef>
#include <string_view>

namespace satcon::web {

struct Asset {
  std::string_view name;  // "monitor.html", "dygraph.min.js"
  std::string_view type;  // its Content-Type
  std::string_view data;
};

// The file of that name, or nullptr: the names are a fixed list, never a path.
const Asset* find_asset(std::string_view name);

}  // namespace satcon::web
