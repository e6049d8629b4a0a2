// Files for tests: a temporary directory removed with its contents, and whole-file reads and writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace satcon::support {

// Whole contents of a file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Creates or replaces a file; false on failure.
bool write_file(const std::string& path, std::string_view contents);

// A mkdtemp directory, removed with everything in it.
class TempDir {
 public:
  // A new directory under `base`, else $TMPDIR, else /tmp; aborts when none can be made.
  explicit TempDir(const std::string& base = {});
  // Removes it and everything in it.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory.
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;
  // The contents of a file in it; empty when it cannot be read.
  std::string read(std::string_view name) const;
  // Creates or replaces a file in it; false on failure.
  bool write(std::string_view name, std::string_view contents) const;
  // Whether a file of that name is there.
  bool exists(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace satcon::support
