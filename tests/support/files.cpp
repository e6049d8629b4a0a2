// Files for tests.
#include "support/files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace satcon::support {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Stream-buffer iterators take the bytes as they are; formatted extraction would skip white
  // space.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return static_cast<bool>(out);
}

TempDir::TempDir(const std::string& base) {
  std::string dir = base;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be made directly under the
    // root.
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  // mkdtemp overwrites the six X's in place, so the template must be a writable string; afterwards
  // it holds the real name.
  std::string tmpl = dir + "/satcon-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not report a failed removal by throwing, which would end the program
  // from a destructor.
  std::filesystem::remove_all(path_, ec);
}

// An empty name gives the path with a trailing slash, which names the directory itself.
std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::read(std::string_view name) const { return read_file(file(name)).value_or(std::string()); }

bool TempDir::write(std::string_view name, std::string_view contents) const { return write_file(file(name), contents); }

bool TempDir::exists(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::exists(file(name), ec);
}

}  // namespace satcon::support
