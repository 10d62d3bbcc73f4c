#include "server/routes.h"

namespace server {

// The page and the metrics add their routes here.
void addPages(Routes& /*routes*/, const StationInfo& /*info*/) {}

}  // namespace server
