// When a port that never answers begins its Nth try pause, on its own clock:
// the moment a signal or a cancel comes between two tries.
#pragma once

#include <cstdint>
#include <string>

#include "load/loader_link.h"
#include "load/port_runner.h"
#include "platform/simulated/simulated_platform.h"

inline std::uint64_t tryPauseAtUs(int n) {
  platform::SimulatedPlatform os;
  platform::BlockDevice device(
      [](const platform::BlockDevice::Request&) { return platform::BlockDevice::Reply{}; });
  os.attach(&device);
  const std::string bytes(152, '\0');
  const load::CancelToken cancel;
  load::PortObserver nobody;
  load::runPort(
      os, {PortId{1, {}}, "1", {}},
      [&] {
        ImageForLoad image;
        image.shared = &bytes;
        return image;
      },
      load::RunOptions{true}, nobody, cancel);
  int seen = 0;
  for (const platform::SimulatedPlatform::Event& e : os.events)
    if (e.kind == platform::SimulatedPlatform::Event::Sleep && e.count == LoaderLink::kTryPauseMs &&
        ++seen == n)
      return e.atUs;
  return UINT64_MAX;
}
