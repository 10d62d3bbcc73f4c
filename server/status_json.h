// GET /api/v1/status: the station's whole state as one JSON object, the
// board's content and each slot's tally. A contract that only grows
// (docs/api.md).
#pragma once

#include <string>
#include <vector>

#include "server/routes.h"
#include "ui/station_view.h"
#include "ui/summary.h"

namespace server {

inline constexpr int kStatusSchema = 1;

// `lastEventId`: the id of the last event published so far ("RUN-N"), for
// a reader that then follows the events from there; empty: none yet.
std::string statusJson(const ui::StationView& view, const std::vector<ui::SlotTally>& tallies,
                       const StationInfo& info, const std::string& lastEventId);

// "waiting", "loading", "loaded", "failed", "quarantined", "press_key", "scan",
// "before_gate", "after_gate"
const char* stateName(ui::SlotView::State state);
// The slot's state as the API names it: a unit the line's gate held is
// "held", no failure of the slot's.
const char* slotStateName(const ui::SlotView& slot);

}  // namespace server
