#include "server/metrics.h"
#include "server/page.h"
#include "server/routes.h"

namespace server {

void addPages(Routes& routes, const StationInfo& /*info*/) {
  routes.get("/", [](const RequestContext&) {
    return Reply{200,
                 kPageContentType,
                 std::string(kPageHtml),
                 {{"Content-Security-Policy", kPageSecurityPolicy}, {"Cache-Control", "no-store"}}};
  });
  routes.get("/metrics", [](const RequestContext& request) {
    return Reply{200, kMetricsContentType, stationMetrics(request.station, request.info)};
  });
}

}  // namespace server
