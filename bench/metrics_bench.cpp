// The metrics of a 64-slot station: the time to write /metrics' text from
// the board's view and the tallies, each slot with units in every bucket
// and result, against the scrape's goal of 10 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/version.h"
#include "server/metrics.h"

int main() {
  constexpr int kSlots = 64;
  constexpr int kRuns = 2000;
  constexpr double kGoalMs = 10;
  ui::StationView view;
  std::vector<ui::SlotTally> tallies(kSlots);
  for (int i = 0; i < kSlots; ++i) {
    ui::SlotView slot;
    slot.name = "bay-" + std::to_string(i / 8) + "." + std::to_string(i % 8);
    slot.state = static_cast<ui::SlotView::State>(i % 6);
    view.slots.push_back(slot);
    ui::SlotTally& t = tallies[i];
    for (int& k : t.kinds) k = 1000 + i;
    for (int& b : t.loadedByTime) b = 100 + i;
    t.loaded = t.kinds[0];
    t.loadedSeconds = 25.9 * t.loaded;
    t.retries = 12345 + i;
  }
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const std::string text =
        server::metricsText(view, tallies, 1798876800.25, protocol::toolVersion());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    bytes = text.size();
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double worst = ms.back();
  std::printf("| slots | bytes | median ms | max ms | goal |\n|---:|---:|---:|---:|---:|\n");
  std::printf("| %d | %zu | %.3f | %.3f | under %.0f ms |\n", kSlots, bytes, median, worst,
              kGoalMs);
  return worst < kGoalMs ? 0 : 1;
}
