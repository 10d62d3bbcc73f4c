// Another program run to its end: a station's gates. It is started
// directly (never through a shell), in a process group (a job on Windows) of
// its own, so that a timeout or a cancel ends it with every child it started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class Stop;

struct ProcessRequest {
  std::vector<std::string> argv;  // the program, then its arguments
  // Set for the program, over the environment it inherits.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string input;  // its standard input, then end of file
  std::uint32_t timeoutMs = 30'000;
  // Standard output kept; what comes beyond is read and dropped, so that a
  // talkative program never blocks on a full pipe.
  std::size_t outputLimit = std::size_t{64} * 1024;
};

struct ProcessResult {
  enum class End : std::uint8_t {
    Exited,      // `code` is its exit status
    Signalled,   // `code` is the signal that ended it (POSIX)
    TimedOut,    // ended by us, with its group, at the timeout
    Stopped,     // ended by us, with its group, at the stop's request
    NotStarted,  // `error` says why
  };
  End end = End::NotStarted;
  int code = 0;
  std::string output;  // its standard output, up to the limit
  std::string error;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // Runs the program until it ends, its timeout passes or `stop` (may be
  // null) is requested; standard error is the caller's own.
  virtual ProcessResult runProcess(const ProcessRequest& request, const Stop* stop) {
    static_cast<void>(request);
    static_cast<void>(stop);
    ProcessResult none;
    none.error = "programs cannot be run here";
    return none;
  }
};

}  // namespace platform
