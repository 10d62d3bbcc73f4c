// The station's HTTP server (--listen): the status, the events as
// Server-Sent Events, the commands, and the routes others plug in
// (server/routes.h). Boost.Beast over Asio, on one thread of its own: what
// it serves comes from the station's snapshots and its own copy of the
// events, and a command goes through Station::submit as every front's do,
// so no client, however slow or many, holds a slot.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/listen.h"
#include "server/routes.h"

namespace server {

struct ServerConfig {
  ListenAddress listen;
  std::string token;                    // commands' bearer token; every request's off loopback
  std::vector<std::string> allowHosts;  // --allow-host: more names the Host may give
  std::size_t maxConnections = 64;
  std::size_t maxStreams = 48;  // of the connections, event streams at most
  std::size_t headerLimit = 16 * 1024;
  std::size_t bodyLimit = 64 * 1024;
  std::chrono::milliseconds requestTime{10000};  // a whole request, from its first byte
  std::chrono::milliseconds idleTime{60000};     // between requests; a stream's write
  std::size_t eventWindow = 10000;               // events kept for Last-Event-ID
};

class Server {
 public:
  Server(ServerConfig config, StationSource& station, StationInfo info, Routes routes);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving on the server's thread; false, with the
  // reason, when the address cannot be had.
  bool start(std::string& error);
  // The port bound (the one given, or the one port 0 took).
  unsigned short port() const;
  // "http://127.0.0.1:8080/"
  std::string url() const;
  // One event, as a line of --events (its line feed may be there), from
  // any thread; it never waits on a client.
  void publish(const std::string& line);
  // Closes every connection and joins the thread; the destructor does it too.
  void stop();

  // Its connections' state, on its thread (server.cpp).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The request's verdict before any route: the Host and Origin must name the
// station (403), and a command, or off loopback any request but the page at
// "/", needs the token (401).
enum class Admission { Admitted, Forbidden, Unauthorized };
Admission admit(const ServerConfig& config, unsigned short port, bool command,
                std::string_view path, std::string_view host, const std::string* origin,
                std::string_view authorization);

}  // namespace server
