// Programs on simulated time: a test says how each run of a program ends and
// how long it takes, and the timeout, the stop and the output's limit are
// applied as the system's runner applies them, without a process or a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/processes.h"
#include "platform/timing.h"

namespace platform {

// How a program would end if nothing ended it first.
struct SimulatedProgram {
  ProcessResult ends;  // Exited or Signalled with its code, or NotStarted
  std::uint64_t ms = 0;
};

class SimulatedPrograms {
 public:
  // Called on the caller's thread for each run; it may hold the run (a
  // program in progress) until the test lets it go.
  std::function<SimulatedProgram(const ProcessRequest&)> script;

  // `clock` (may be null) is moved on by the time the run took.
  ProcessResult run(const ProcessRequest& request, const Stop* stop, Time* clock);
  // Every request so far, in the order they came.
  std::vector<ProcessRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ProcessRequest> requests_;
};

}  // namespace platform
