// The end of a several-port run: one summary line per port and a totals line.
#pragma once

#include <string>
#include <vector>

#include "load/port_runner.h"

namespace ui {

// What follows the state on a board row and in a summary: the refusal's
// text, why the transfer failed, why the port would not open; empty otherwise.
std::string summaryDetail(const load::PortResult& result);
// "COM3: loaded, 500 blocks, 2 retries, 25.9 s" and the like.
std::string summaryLine(const load::PortResult& result);
// "3 ports: 2 loaded, 1 failed (1 port error)".
std::string totalsLine(const std::vector<load::PortResult>& all);
// " (1 refused, 2 port error)" from counts by protocol::Kind; empty when none failed.
std::string failureKinds(const int (&counts)[6]);

}  // namespace ui
