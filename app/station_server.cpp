/*
 * Connects a station to an HTTP server: options become the server's configuration, views and
 * commands pass straight to the station, and event lines are copied to the server's stream.
 * start() settles the token, starts the server, and only then taps the events and subscribes the
 * routes' listeners. The tap holds a bare pointer to the server, so the destructor stops the
 * server and clears the tap before the members go.
 */
#include "app/station_server.h"

#include <cstdio>
#include <utility>

#include "server/token.h"

bool serverConfigFor(const Options& options, server::ServerConfig& config, std::string& error) {
  if (!options.listen) return true;
  if (!server::parseListen(*options.listen, config.listen, error)) return false;
  if (!config.listen.loopback && options.tokenFile.empty()) {
    error = "--listen " + *options.listen +
            " is off loopback: it needs --token-file, and every request the token";
    return false;
  }
  if (!options.tokenFile.empty() && !server::readTokenFile(options.tokenFile, config.token, error))
    return false;
  config.allowHosts = options.allowHosts;
  return true;
}

StationServer::StationServer(station::Station& station, server::ServerConfig config,
                             server::StationInfo info, record::EventsLog& events,
                             ui::Output& output)
    : station_(station),
      config_(std::move(config)),
      info_(std::move(info)),
      events_(events),
      output_(output) {}

StationServer::~StationServer() {
  stop();
  // The log may outlive the server.
  events_.tap(info_.stationRun, nullptr);
  // Only a file that start() made is removed; one given with --token-file stays.
  if (!madeTokenFile_.empty()) std::remove(madeTokenFile_.c_str());
}

bool StationServer::start(std::string& error) {
  if (config_.token.empty() &&
      !server::makeTokenFile(info_.stationRun, madeTokenFile_, config_.token, error))
    return false;
  server::Routes routes;
  server::addPages(routes, info_);
  // Taken before the routes are moved into the server below.
  listeners_ = routes.listeners();
  server_ = std::make_unique<server::Server>(config_, *this, info_, std::move(routes));
  if (!server_->start(error)) return false;
  server::Server* serving = server_.get();
  events_.tap(info_.stationRun, [serving](const std::string& line) { serving->publish(line); });
  for (const auto& listener : listeners_) station_.subscribe(*listener);
  std::string where = server_->url();
  const server::ListenAddress& listen = config_.listen;
  if (listen.address == "0.0.0.0" || listen.address == "::") {
    // No browser opens the wildcard: name this machine's own way in, and the
    // way in from elsewhere.
    const std::string port =
        where.substr(where.rfind(':') + 1, where.size() - where.rfind(':') - 2);
    where =
        "http://" + std::string(listen.v6 ? "[::1]" : "127.0.0.1") + ":" + port +
        "/ here, and on every address of this machine: from elsewhere open http://ADDRESS:" + port +
        "/, that address or name given with --allow-host";
  }
  output_.line("Serving the station on " + where);
  // Its path, never the token: the line may go to a log that others read.
  if (!madeTokenFile_.empty()) output_.line("The commands' token is in " + madeTokenFile_);
  return true;
}

void StationServer::stop() {
  // Without a server, as when start() failed early, there is nothing to stop. The destructor calls
  // this again after an explicit stop.
  if (server_) server_->stop();
}

ui::StationView StationServer::view() {
  ui::StationView view = station_.view();
  view.imageBytes = info_.imageBytes;
  view.imageSha256 = info_.imageSha256;
  return view;
}

std::vector<ui::SlotTally> StationServer::tallies() { return station_.tallies(); }

station::CommandResult StationServer::submit(const station::Command& command) {
  return station_.submit(command);
}
