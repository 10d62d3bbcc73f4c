// Interrupt requests (Ctrl-C, termination), one load's request to stop, and
// the system's crypto.
#pragma once

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "platform/handle.h"

namespace platform {

// The interrupt requests of the run so far. Totals that are never cleared, so
// that no request is lost between two looks at them.
struct SignalCount {
  int interrupts = 0;  // Ctrl-C (SIGINT)
  int ending = 0;      // the first SIGTERM, SIGHUP or SIGQUIT; 0 while none came
  bool any() const { return interrupts > 0 || ending != 0; }
  // The signal a run that they end exits with.
  int signal() const { return ending != 0 ? ending : interrupts > 0 ? SIGINT : 0; }
  bool operator==(const SignalCount&) const = default;
};

// One load's request to stop, set from any thread. It ends at once the read
// or pause of the line it is given to, and no other line's wait.
class Stop {
 public:
  // `bySignals`: every interrupt request ends it as well, for a run whose
  // loads any signal ends (a single-port or a several-port run).
  explicit Stop(bool bySignals = false);
  ~Stop();
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // The first request stays.
  void request(int signal);
  // The signal number of its own request, or 0; interrupt requests are not in it.
  int requested() const { return signal_.load(); }
  bool bySignals() const { return bySignals_; }
  // For the platform's waits: a descriptor that turns readable (POSIX), or an
  // event that is set (Win32), once requested; kInvalidHandle when none.
  Handle wakeHandle() const { return wake_; }

 private:
  std::atomic<int> signal_{0};
  bool bySignals_;
  Handle wake_ = kInvalidHandle;
  Handle wakeWrite_ = kInvalidHandle;
};

class Interrupts {
 public:
  virtual ~Interrupts() = default;

  // From now on, Ctrl-C and termination requests are counted instead of
  // ending the process. They end a key wait and a Stop made by signals; a
  // line's read or pause they never touch otherwise.
  virtual void catchInterrupts() = 0;
  virtual SignalCount signalCount() const = 0;
  // The signal number a run that they end exits with, or 0.
  int interruptRequest() const { return signalCount().signal(); }
  // Waits up to `ms`, less when an interrupt request comes meanwhile: the
  // coordinator's pause between two looks at the count.
  virtual void waitForSignal(std::uint32_t ms) = 0;
};

class Crypto {
 public:
  virtual ~Crypto() = default;

  using Digest = std::array<std::uint8_t, 32>;
  // SHA-256 from the system's own crypto library; false when it is not available.
  virtual bool sha256(const std::uint8_t* data, std::size_t size, Digest& digest) = 0;
};

}  // namespace platform
