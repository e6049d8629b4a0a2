// satcon-decode's output: one large buffer in front of a descriptor or a string.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace satcon {

// Where the output buffer's bytes go.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes all n bytes; false with errno set when the output is gone or failed.
  virtual bool write(const char* p, std::size_t n) = 0;
};

// A descriptor, written until every byte is taken (EINTR retried).
class FdSink final : public OutputSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool write(const char* p, std::size_t n) override;

 private:
  int fd_;
};

// A string in memory (tests, benchmarks).
class StringSink final : public OutputSink {
 public:
  bool write(const char* p, std::size_t n) override;
  std::string data;
};

// Output gathered in one large buffer and handed to the sink when it fills or on flush, so a
// frame never costs a system call. After a failed write everything further is dropped.
class OutputBuffer {
 public:
  static constexpr std::size_t kDefaultCapacity = 64u << 10;
  // No room() asks for more than this; a smaller capacity is raised to it.
  static constexpr std::size_t kMinCapacity = 4096;
  explicit OutputBuffer(OutputSink& sink, std::size_t capacity = kDefaultCapacity);
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // A pointer with room for at least n bytes (n at most kMinCapacity), flushing first if needed.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) make_room(n);
    return pos_;
  }
  // Marks the bytes up to `end` (inside the room just given) as written.
  void commit(char* end) { pos_ = end; }
  // Appends n bytes, in pieces when n exceeds the capacity.
  void append(const char* p, std::size_t n);
  void append(std::string_view s) { append(s.data(), s.size()); }
  // Hands everything buffered to the sink; false once a write has failed.
  bool flush();
  // True once a write has failed; error() is its errno (EPIPE for a closed pipe).
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }
  std::size_t capacity() const { return capacity_; }

 private:
  void make_room(std::size_t n);

  OutputSink& sink_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buf_;
  char* pos_;
  char* end_;
  int error_ = 0;
};

// The end of a run with the output's state: the buffer flushed, a failure other than a closed
// pipe named on `err` (status 1); a closed pipe ends quietly and successfully; else `status`.
int finish_output(OutputBuffer& out, std::FILE* err, int status);

}  // namespace satcon
