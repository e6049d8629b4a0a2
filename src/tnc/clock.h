// Calendar time in whole seconds, behind an interface so tests can set it.
#pragma once

#include <ctime>

namespace satcon {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970, UTC.
  virtual std::time_t now() = 0;
};

// time() itself.
class SystemClock final : public Clock {
 public:
  std::time_t now() override { return std::time(nullptr); }
};

// A clock that stands still until a test moves it.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::time_t t = 0) : t_(t) {}
  std::time_t now() override { return t_; }
  void set(std::time_t t) { t_ = t; }
  void advance(std::time_t s) { t_ += s; }

 private:
  std::time_t t_;
};

}  // namespace satcon
