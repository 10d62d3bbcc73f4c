// One load's request to stop. It ends at once the read or pause its line is
// in, and no other load's; cancel() comes from the run's coordinator, and a
// token made with the platform's interrupts is also ended by every signal.
#pragma once

#include <csignal>

#include "platform/interrupts.h"

namespace load {

class CancelToken {
 public:
  // Stopped only by cancel().
  CancelToken() = default;
  // Stopped by cancel(), and by every interrupt request the platform counts
  // (a run whose loads any signal ends).
  explicit CancelToken(const platform::Interrupts& interrupts)
      : stop_(true), source_(&interrupts) {}

  void cancel(int signal = SIGTERM) { stop_.request(signal); }
  // The signal number of the request, or 0 while none came.
  int requested() const {
    if (const int own = stop_.requested(); own != 0) return own;
    return source_ != nullptr ? source_->interruptRequest() : 0;
  }
  // What the platform's waits watch.
  const platform::Stop& stop() const { return stop_; }

 private:
  platform::Stop stop_;
  const platform::Interrupts* source_ = nullptr;
};

}  // namespace load
