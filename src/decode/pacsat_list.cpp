// --pacsat-list: the PACSAT directory the archive holds, as text or JSON Lines.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "archive/archive.h"
#include "decode/decode.h"
#include "archive/archive.h"
#include "decode/output.h"

namespace satcon {

namespace {

// Names and titles come from the air: any byte that is not printable ASCII shows as '?'.
std::string printable(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return out;
}

void json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Bytes past ASCII are kept as the code points of the same value (Latin-1), never as bytes
      // that would make the line invalid UTF-8.
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// A negative value stands for an unknown field: -1 gives null, while 0 is a real value and prints
// as 0.
void json_number_or_null(std::string& out, int64_t v) { out += v < 0 ? std::string("null") : std::to_string(v); }

}  // namespace

// Builds the whole listing in memory before writing any of it, so a failed read leaves the output
// empty. Returns 0, or 1 when the archive cannot be read or a write fails. Only json selects JSON
// Lines; every other format gets the text columns.
int print_pacsat_list(const DecodeOptions& options, DecodeEnv& env) {
  std::vector<ArchivedPacsatFile> rows;
  std::string error;
  if (!read_pacsat_directory(options.archive, rows, error)) {
    std::fprintf(env.err, "satcon-decode: %s: %s\n", options.archive.c_str(), error.c_str());
    return 1;
  }
  // Latest heard first; rows with equal heard_ms keep the order in which they were read.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ArchivedPacsatFile& a, const ArchivedPacsatFile& b) { return a.heard_ms > b.heard_ms; });
  std::string out;
  for (const ArchivedPacsatFile& r : rows) {
    if (options.format == OutputFormat::json) {
      out += "{\"satellite\":";
      json_string(out, r.satellite);
      out += ",\"file_number\":" + std::to_string(r.file_number) + ",\"name\":";
      json_string(out, r.name);
      out += ",\"ext\":";
      json_string(out, r.ext);
      out += ",\"size\":";
      json_number_or_null(out, r.size);
      out += ",\"file_type\":";
      json_number_or_null(out, r.file_type);
      out += ",\"create_time\":";
      json_number_or_null(out, r.create_time);
      out += ",\"upload_time\":";
      json_number_or_null(out, r.upload_time);
      out += ",\"source\":";
      json_string(out, r.source);
      out += ",\"destination\":";
      json_string(out, r.destination);
      out += ",\"title\":";
      json_string(out, r.title);
      out += ",\"keywords\":";
      json_string(out, r.keywords);
      out += ",\"bytes_held\":" + std::to_string(r.bytes_held) + ",\"holes\":" + std::to_string(r.holes) +
             ",\"state\":";
      json_string(out, r.state);
      out += ",\"heard_ms\":" + std::to_string(r.heard_ms) + "}\n";
    } else {
      char line[200];
      // The text column cuts this at 12 characters: name "abcdefghij" with extension "txt" joins
      // to "abcdefghij.txt" and prints as "abcdefghij.t".
      const std::string name = printable(r.ext.empty() ? r.name : r.name + "." + r.ext);
      const std::string size = r.size < 0 ? "?" : std::to_string(r.size);
      std::snprintf(line, sizeof line, "%-6s %8llx %-12.12s %8s %8lld %-9s %.40s\n", r.satellite.c_str(),
                    static_cast<unsigned long long>(r.file_number), name.c_str(), size.c_str(),
                    static_cast<long long>(r.bytes_held), r.state.c_str(), printable(r.title).c_str());
      out += line;
    }
  }
  std::size_t at = 0;
  // write may take fewer bytes than offered, so each turn resumes at the first byte not yet taken.
  // An empty listing skips the loop and returns 0.
  while (at < out.size()) {
    const ssize_t w = ::write(env.out_fd, out.data() + at, out.size() - at);
    if (w <= 0) return 1;
    at += static_cast<std::size_t>(w);
  }
  return 0;
}

}  // namespace satcon
