// Pauses and the time: one monotonic clock for everything a port measures.
#pragma once

#include <cstdint>

namespace platform {

class Time {
 public:
  virtual ~Time() = default;

  virtual void sleepMs(std::uint32_t ms) = 0;
  // Monotonic milliseconds, for time stamps.
  virtual std::uint64_t nowMs() = 0;
};

}  // namespace platform
