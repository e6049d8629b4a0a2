// A serial line: opening a tty or pseudo-terminal and setting it up from the settings' codes.
#include "tnc/serial_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace satcon {

namespace {

speed_t speed_for_code(int baud_code) {
  static constexpr speed_t kSpeeds[] = {B110, B150, B300, B600, B1200, B2400, B4800, B9600};
  return baud_code >= 0 && baud_code < 8 ? kSpeeds[baud_code] : B4800;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

int open_serial_line(const std::string& path, const ComSettings& line, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const char* hint = (err == EACCES || err == EPERM)
                           ? "add yourself to the dialout group, or name the TNC's device with "
                             "--device PATH"
                           : "name the TNC's device with --device PATH";
    error = "cannot open " + path + ": " + errno_text(err) + " (" + hint + ")";
    return -1;
  }
  if (!::isatty(fd)) {
    ::close(fd);
    error = "cannot use " + path + ": it is not a terminal (name the TNC's device with --device PATH)";
    return -1;
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    const int err = errno;
    ::close(fd);
    error = "cannot read the line settings of " + path + ": " + errno_text(err);
    return -1;
  }
  set_line_termios(line, t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    const int err = errno;
    ::close(fd);
    error = "cannot set the line settings of " + path + ": " + errno_text(err);
    return -1;
  }
  return fd;
}

bool line_may_return(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return true;
  // Unix98 pty slaves have the majors 136-143.
  const unsigned m = major(st.st_rdev);
  return !(S_ISCHR(st.st_mode) && m >= 136 && m <= 143);
}

void set_line_termios(const ComSettings& line, struct termios& t) {
  // Raw input: no line editing, echo, signals, CR/LF mapping or stripping of the eighth bit;
  // every byte goes through as it came.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                 IXANY | IMAXBEL | INPCK | IGNPAR);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  // Every byte the UART flags (parity or framing error, overrun) and every break is thrown
  // away, as the receive handler does: INPCK turns the checks on whatever the parity setting,
  // since framing errors happen without parity too, and IGNPAR/IGNBRK have the kernel drop the
  // bytes itself. Marking them with PARMRK instead would need an unescaping pass, since PARMRK
  // also doubles every real FFh data byte.
  t.c_iflag |= INPCK | IGNBRK | IGNPAR;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= (line.word_code == 2 ? CS7 : CS8) | CREAD | CLOCAL;
  if (line.parity_code == 1) t.c_cflag |= PARENB | PARODD;
  if (line.parity_code == 3) t.c_cflag |= PARENB;
  if (line.stop_code == 1) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  const speed_t speed = speed_for_code(line.baud_code);
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
}

}  // namespace satcon
