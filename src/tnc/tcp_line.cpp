// A KISS TCP line: the endpoint argument, name resolution and connecting with keepalive.
#include "tnc/port.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/regular_file.h"

namespace satcon {

namespace {

constexpr int kConnectTimeoutMs = 5000;

// "1".."65535" in plain digits; otherwise false with the reason in `why`.
bool valid_service(const std::string& service, std::string& why) {
  if (service.empty()) {
    why = "no port number";
    return false;
  }
  if (service.find_first_not_of("0123456789") != std::string::npos) {
    why = "port \"" + escape_controls(service) + "\" is not a number";
    return false;
  }
  const std::size_t first = service.find_first_not_of('0');
  if (first == std::string::npos || service.size() - first > 5 || std::stoul(service.substr(first)) > 65535) {
    why = "port " + service + " is out of range (1-65535)";
    return false;
  }
  return true;
}

}  // namespace

bool parse_kiss_tcp_endpoint(const std::string& arg, std::string& host, std::string& service,
                             std::string& error) {
  const std::string where = "--kiss-tcp \"" + escape_controls(arg) + "\": ";
  std::string h, s = kDefaultKissTcpService;
  if (arg.empty()) {
    error = "--kiss-tcp needs HOST:PORT";
    return false;
  }
  if (arg[0] == '[') {
    const std::size_t close = arg.find(']');
    if (close == std::string::npos) {
      error = where + "no ']' after the IPv6 address";
      return false;
    }
    h = arg.substr(1, close - 1);
    const std::string rest = arg.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        error = where + "expected ':' and a port after ']'";
        return false;
      }
      s = rest.substr(1);
    }
  } else {
    const std::size_t colon = arg.find(':');
    if (colon != std::string::npos && arg.find(':', colon + 1) != std::string::npos) {
      error = where + "put an IPv6 address in brackets, e.g. [::1]:8001";
      return false;
    }
    h = arg.substr(0, colon);
    if (colon != std::string::npos) s = arg.substr(colon + 1);
  }
  if (h.empty()) {
    error = where + "no host";
    return false;
  }
  std::string why;
  if (!valid_service(s, why)) {
    error = where + why;
    return false;
  }
  host = h;
  service = s;
  return true;
}

addrinfo* resolve_kiss_tcp(const std::string& host, const std::string& service, std::string& error) {
  std::string why;
  if (!valid_service(service, why)) {
    error = "KISS TCP " + why;
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
  if (rc != 0) {
    error = "cannot resolve KISS TCP host " + host + ": " +
            (rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc)));
    return nullptr;
  }
  return addresses;
}

int connect_kiss_tcp(const addrinfo* addresses, int stop_fd) {
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        ::close(fd);
        continue;
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      int r;
      do {
        r = ::poll(fds, 2, kConnectTimeoutMs);
      } while (r < 0 && errno == EINTR);
      if (r <= 0 || fds[1].revents != 0) {
        ::close(fd);
        if (fds[1].revents != 0) return -1;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        continue;
      }
    }
    // Nothing is ever sent, so only keepalive probes notice a peer that vanished without a word
    // (network gone, host powered off).
    const int on = 1, idle = 20, interval = 5, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    return fd;
  }
  return -1;
}

}  // namespace satcon
