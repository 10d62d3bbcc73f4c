/*
 * Plays out a program run from a test's script instead of starting a process. Each request is
 * recorded, the script supplies an ending and a duration, and the output limit, the stop and the
 * timeout are then applied to that ending.
 */
#include "platform/simulated/simulated_process.h"

#include <algorithm>

#include "platform/interrupts.h"

namespace platform {

ProcessResult SimulatedPrograms::run(const ProcessRequest& request, const Stop* stop, Time* clock) {
  {
    // Released before the script runs, so requests() still answers while a script holds the run.
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  SimulatedProgram program;
  if (script) {
    program = script(request);
  } else {
    program.ends.end = ProcessResult::End::NotStarted;
    program.ends.error = request.argv.empty() ? "no program" : request.argv[0] + ": not found";
  }
  ProcessResult result = std::move(program.ends);
  if (result.end == ProcessResult::End::NotStarted) return result;
  if (result.output.size() > request.outputLimit) result.output.resize(request.outputLimit);
  const std::uint64_t took = std::min<std::uint64_t>(program.ms, request.timeoutMs);
  if (clock != nullptr) clock->sleepMs(static_cast<std::uint32_t>(took));
  // Checked after the clock has moved, so a stop raised during that time counts, and it wins over
  // a timeout.
  if (stop != nullptr && stop->requested() != 0) {
    result.end = ProcessResult::End::Stopped;
    result.code = 0;
  } else if (program.ms > request.timeoutMs) {
    result.end = ProcessResult::End::TimedOut;
    result.code = 0;
  }
  return result;
}

std::vector<ProcessRequest> SimulatedPrograms::requests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace platform
