// --listen [ADDR:]PORT: where the station's server listens. Only the port:
// 127.0.0.1; an IPv6 address in brackets, [::1]:8080. Port 0 takes any free
// port (the line at the start names the one taken).
#pragma once

#include <string>
#include <string_view>

namespace server {

struct ListenAddress {
  std::string address = "127.0.0.1";  // numeric, IPv6 without brackets
  unsigned short port = 0;
  bool loopback = true;
  bool v6 = false;
  // As a URL's host: "127.0.0.1", "[::1]".
  std::string urlHost() const { return v6 ? "[" + address + "]" : address; }
};

// False, with the reason, for anything but a port (0-65535) and an optional
// numeric address before it (or "localhost", taken as 127.0.0.1).
bool parseListen(std::string_view text, ListenAddress& listen, std::string& error);

}  // namespace server
