// A station's --listen: the server set up from the options, the station
// read through its snapshots and driven through submit(), its events from
// the same encoding as --events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "record/events_log.h"
#include "server/server.h"
#include "station/station_run.h"
#include "ui/output.h"

// The server's address and token as the options give them: false, with one
// line, for a bad address, an address off loopback without --token-file, or
// a token file that is unreadable or readable by others (exit 64).
bool serverConfigFor(const Options& options, server::ServerConfig& config, std::string& error);

class StationServer final : public server::StationSource {
 public:
  // `events`: the station's events log (open with --events, or not),
  // whose lines the server's stream gets too.
  StationServer(station::Station& station, server::ServerConfig config, server::StationInfo info,
                record::EventsLog& events, ui::Output& output);
  ~StationServer() override;
  StationServer(const StationServer&) = delete;
  StationServer& operator=(const StationServer&) = delete;

  // Before the station runs: makes the token when none was given (its
  // file's path said in one line), listens (the address said in one line)
  // and taps the events. False, with the reason, when it cannot.
  bool start(std::string& error);
  void stop();

  ui::StationView view() override;
  std::vector<ui::SlotTally> tallies() override;
  station::CommandResult submit(const station::Command& command) override;

 private:
  station::Station& station_;
  server::ServerConfig config_;
  server::StationInfo info_;
  record::EventsLog& events_;
  ui::Output& output_;
  std::vector<std::shared_ptr<load::StationListener>> listeners_;
  std::unique_ptr<server::Server> server_;
  std::string madeTokenFile_;  // removed at the end
};
