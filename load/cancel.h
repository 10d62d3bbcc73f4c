// One run's request to stop. Ctrl-C and SIGTERM reach every token through the
// platform's interrupt flag, their only source; cancel() stops one run alone.
#pragma once

#include <atomic>
#include <csignal>

#include "platform/interrupts.h"

namespace load {

class CancelToken {
 public:
  // Stopped only by cancel().
  CancelToken() = default;
  // Stopped by cancel(), and by every interrupt request the platform records.
  explicit CancelToken(const platform::Interrupts& interrupts) : source_(&interrupts) {}

  void cancel(int signal = SIGTERM) { own_.store(signal); }
  // The signal number of the request, or 0 while none came.
  int requested() const {
    if (const int own = own_.load(); own != 0) return own;
    return source_ != nullptr ? source_->interruptRequest() : 0;
  }

 private:
  const platform::Interrupts* source_ = nullptr;
  std::atomic<int> own_{0};
};

}  // namespace load
