// The station in the Prometheus text format, for a fleet's monitoring to
// scrape: what the board shows and the slots' tallies, nothing kept here.
#pragma once

#include <string>
#include <vector>

#include "server/routes.h"
#include "ui/station_view.h"
#include "ui/summary.h"

namespace server {

// The Content-Type of the text format that metricsText writes.
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the text format quotes it: backslash, double quote and
// line feed escaped.
std::string escapeLabelValue(const std::string& value);

// `tallies` are the slots of `view` in its order; `startUnixSeconds` is the
// station's start on the wall clock; `version` the program's.
std::string metricsText(const ui::StationView& view, const std::vector<ui::SlotTally>& tallies,
                        double startUnixSeconds, const std::string& version);

// The station's metrics now, from any thread.
std::string stationMetrics(StationSource& station, const StationInfo& info);

}  // namespace server
