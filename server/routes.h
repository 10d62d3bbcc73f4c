// What the station's server answers besides its API: the routes that other
// parts plug in (the page at GET /, the scrape at GET /metrics), each a
// function of the station as it is at the moment of the request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "load/station_listener.h"
#include "station/commands.h"
#include "ui/station_view.h"
#include "ui/summary.h"

namespace server {

// The station as the server reads and drives it; safe from any thread.
// Every call is a short step under the station's lock and returns a copy.
class StationSource {
 public:
  virtual ~StationSource() = default;
  virtual ui::StationView view() = 0;
  virtual std::vector<ui::SlotTally> tallies() = 0;
  virtual station::CommandResult submit(const station::Command& command) = 0;
};

// What stays the same for the whole run.
struct StationInfo {
  std::string stationRun;
  std::vector<std::string> slots;  // the slots' names, by index
  std::string imageName;
  std::string imageSha256;  // hex
  int imageBytes = 0;
  std::int64_t startTimeMs = 0;  // UTC, ms since 1970
  std::string version;
};

struct Reply {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  // More header fields, as name and value (the page's Content-Security-Policy).
  std::vector<std::pair<std::string, std::string>> headers = {};
};

struct RequestContext {
  StationSource& station;
  const StationInfo& info;
};

// Called on the server's thread: it must not wait on anything but the
// station's short steps.
using Handler = std::function<Reply(const RequestContext&)>;

class Routes {
 public:
  // GET (and HEAD) of `path` exactly, query string aside. The API's own
  // paths (/api/...) are the server's and cannot be taken.
  void get(std::string path, Handler handler);
  const Handler* find(std::string_view path) const;
  // A listener subscribed to the station beside the server's own events
  // (a route that needs what happened, not only the snapshot); it is told on
  // the station's news thread, so what it shares with its route it guards.
  void subscribe(std::shared_ptr<load::StationListener> listener);
  const std::vector<std::shared_ptr<load::StationListener>>& listeners() const {
    return listeners_;
  }

 private:
  std::map<std::string, Handler, std::less<>> gets_;
  std::vector<std::shared_ptr<load::StationListener>> listeners_;
};

// The page (GET /) and the scrape (GET /metrics) register here
// (server/pages.cpp); the station's run calls it once before it serves.
void addPages(Routes& routes, const StationInfo& info);

}  // namespace server
