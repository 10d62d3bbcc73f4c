// Pauses and the time: one monotonic clock for everything a port measures.
#pragma once

#include <cstdint>

namespace platform {

class Stop;

class Time {
 public:
  virtual ~Time() = default;

  // A pause that nothing cuts short.
  virtual void sleepMs(std::uint32_t ms) = 0;
  // A load's pause, which its `stop` ends early (none: a plain pause).
  virtual void pauseMs(std::uint32_t ms, const Stop* stop) {
    static_cast<void>(stop);
    sleepMs(ms);
  }
  // Monotonic milliseconds, for time stamps.
  virtual std::uint64_t nowMs() = 0;
};

}  // namespace platform
