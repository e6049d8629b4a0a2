// A KISS TCP line: the endpoint argument, name resolution and connecting.
#pragma once

#include <netdb.h>

#include <string>

namespace satcon {

// The port a KISS TCP endpoint uses when none is given.
inline constexpr const char* kDefaultKissTcpService = "8001";

// Splits a --kiss-tcp argument, "HOST:PORT", "HOST", "[v6addr]:PORT" or "[v6addr]", into host
// and port (default 8001); false with one line in `error` when it is malformed or the port is
// not a number in 1-65535.
bool parse_kiss_tcp_endpoint(const std::string& arg, std::string& host, std::string& service,
                             std::string& error);

// Resolves host and port; null with one line in `error`. Free with freeaddrinfo.
addrinfo* resolve_kiss_tcp(const std::string& host, const std::string& service, std::string& error);

// A connected socket to the first address that answers within the connect timeout, with
// keepalive on; -1 when none answers or `stop_fd` polls readable meanwhile.
int connect_kiss_tcp(const addrinfo* addresses, int stop_fd);

}  // namespace satcon
