// The output buffer of satcon-decode and the sinks behind it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "decode/output.h"

namespace satcon {

bool FdSink::write(const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool StringSink::write(const char* p, std::size_t n) {
  data.append(p, n);
  return true;
}

OutputBuffer::OutputBuffer(OutputSink& sink, std::size_t capacity)
    : sink_(sink),
      capacity_(capacity < kMinCapacity ? kMinCapacity : capacity), buf_(new char[capacity_]),
      pos_(buf_.get()),
      end_(buf_.get() + capacity_) {}

void OutputBuffer::make_room(std::size_t) {
  flush();
  // A failed output keeps taking bytes into the same room and throwing them away, so the
  // writers need no failure path of their own.
  pos_ = buf_.get();
}

void OutputBuffer::append(const char* p, std::size_t n) {
  while (n > 0) {
    const std::size_t piece = n < capacity_ ? n : capacity_;
    char* dst = room(piece);
    std::memcpy(dst, p, piece);
    commit(dst + piece);
    p += piece;
    n -= piece;
  }
}

bool OutputBuffer::flush() {
  const std::size_t n = static_cast<std::size_t>(pos_ - buf_.get());
  pos_ = buf_.get();
  if (error_ != 0) return false;
  if (n > 0 && !sink_.write(buf_.get(), n)) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

int finish_output(OutputBuffer& out, std::FILE* err, int status) {
  out.flush();
  if (out.failed() && out.error() != EPIPE) {
    std::fprintf(err, "satcon-decode: cannot write the output: %s\n", std::strerror(out.error()));
    return 1;
  }
  return out.failed() ? 0 : status;
}

}  // namespace satcon
