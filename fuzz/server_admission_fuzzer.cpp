// The server's own reading of a request (Beast parses the HTTP): the Host,
// the Origin and the bearer token, and a --listen text. Input: a flags byte
// (bit 0 a command, bit 1 off loopback, bit 2 an Origin), then the Host,
// the Origin and the Authorization, split at NUL bytes; the whole input is
// also read as a --listen text. Properties: nothing crashes; a request
// admitted to a command, or off loopback to anything, gave the token; a
// Host that holds none of the station's names is never admitted; a listen
// text read names a port 0-65535 and a numeric address.
#include <cctype>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "server/listen.h"
#include "server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  server::ListenAddress listen;
  std::string error;
  if (server::parseListen(text, listen, error)) {
    CHECK_PROP(!listen.address.empty(), text);
    // An IPv6 zone (%eth0) aside.
    const std::string numeric = listen.address.substr(0, listen.address.find('%'));
    CHECK_PROP(!numeric.empty() &&
                   numeric.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos,
               listen.address);
  } else {
    CHECK_PROP(!error.empty(), text);
  }
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string parts[3];
  std::size_t part = 0;
  for (std::size_t i = 1; i < size && part < 3; ++i) {
    if (data[i] == 0)
      ++part;
    else
      parts[part] += static_cast<char>(data[i]);
  }
  server::ServerConfig config;
  config.token = "t0k3n";
  config.allowHosts = {"station.example"};
  config.listen.loopback = (flags & 2) == 0;
  const bool command = (flags & 1) != 0;
  const std::string* origin = (flags & 4) != 0 ? &parts[1] : nullptr;
  const std::string_view path = (flags & 8) != 0 ? "/" : "/api/v1/status";
  const server::Admission a =
      server::admit(config, 8080, command, path, parts[0], origin, parts[2]);
  if (a == server::Admission::Admitted) {
    if (command || (!config.listen.loopback && path != "/"))
      CHECK_PROP(parts[2].find("t0k3n") != std::string::npos, parts[2]);
    // Port 8080 is not 80: the Host must give it, after one of the names.
    const std::string& host = parts[0];
    CHECK_PROP(host.size() > 5 && host.compare(host.size() - 5, 5, ":8080") == 0, host);
    std::string name = host.substr(0, host.size() - 5);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    CHECK_PROP(
        name == "localhost" || name == "127.0.0.1" || name == "[::1]" || name == "station.example",
        host);
  }
  return 0;
}
