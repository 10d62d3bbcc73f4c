// Runs the built baseloader against baseloader-sim on a real pseudo-terminal.
//
// The loader is taken from BASELOADER_CMD when set, a command prefix split at
// white space (for example "wine /path/baseloader.exe"), else the program
// built here. BASELOADER_PORT_MODE chooses what the loader is told: "path"
// (the default) passes the pseudo-terminal's path; "com:N" links the first
// free $WINEPREFIX/dosdevices/comK (K >= N) to it and passes K, and starts the
// simulator with --ctty. BASELOADER_SIM_ARGS adds options to every simulator.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

using Bytes = std::vector<std::uint8_t>;

std::uint64_t nowMs();

struct RunResult {
  int exitCode = -1;  // -1 when it did not exit normally
  int signal = 0;
  bool timedOut = false;
  std::string out;  // standard output, CR LF turned into LF
  std::string err;
  double wallMs = 0;
  double cpuMs = 0;  // user + system time of the process
};

// The environment's choices, read once.
struct Config {
  std::vector<std::string> loaderCommand;
  bool comMode = false;
  int firstCom = 0;
  std::string winePrefix;
  std::vector<std::string> simExtra;
  static const Config& get();
};

// One running program: standard output and error gathered through pipes.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv in dir, with standard input from inFile (a FIFO the test
  // writes to), else from /dev/null. Standard error goes to errFile when one
  // is named, else to a pipe.
  bool start(const std::vector<std::string>& argv, const std::string& dir,
             const std::string& errFile = "", const std::string& inFile = "");
  // Reads standard output up to the first line feed; empty on timeout or end.
  std::string readLine(std::uint64_t timeoutMs);
  // Waits for the end, gathering output; kills it once the deadline passes.
  RunResult wait(std::uint64_t timeoutMs);
  void signal(int sig) const;
  bool running() const { return pid_ > 0; }

 private:
  void drain(bool block, std::uint64_t untilMs);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outText_;
  std::string errText_;
  std::uint64_t startMs_ = 0;
};

// Bytes that include every value a line must pass unchanged (0x03, 0x11,
// 0x13, 0x7F, 0xFF...), from a simple generator.
Bytes sampleBytes(std::size_t count, std::uint32_t seed);
// The merged image the loader must build from these inputs.
Bytes mergedImage(const Bytes& header, const Bytes& footer);

// The console output of a run in which every block was accepted; tries[i] is
// the try that got through for the i-th block sent.
std::string successTranscript(std::size_t imageBytes, const std::vector<int>& tries);
// The try numbers of the "Write code:S, try=T" lines with status S.
std::vector<int> triesInOutput(const std::string& out, int status = 0);

bool writeFile(const std::string& path, const Bytes& bytes);
Bytes readFile(const std::string& path);
std::string readText(const std::string& path);

}  // namespace e2e
