// --check over 64 ports: the wall time of the whole run (start-up, the
// image, one look at the port list, /proc and the lock folder), against the
// goal of 2 s. 64 simulated devices on pseudo-terminals, each checked
// `kRuns` times; nothing is ever sent to them.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Starts one simulator process per port, collects the pseudo-terminal path each one prints, and
// passes them all to a single --check command that is run repeatedly. The simulators have to stay
// up until the last run is over. The slowest run decides the exit status, while the ready count
// and exit code shown come from the last run.
constexpr int kPorts = 64;
constexpr int kRuns = 7;
constexpr double kGoalMs = 2000;

}  // namespace

int main() {
  // A write to a pipe whose reader has gone then returns an error instead of killing the
  // benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/baseloader-check-bench.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  if (!e2e::writeFile(dir + "/header.mgr", e2e::sampleBytes(30000, 1)) ||
      !e2e::writeFile(dir + "/footer.mgr", e2e::sampleBytes(1000, 2))) {
    std::fprintf(stderr, "cannot write the inputs in %s\n", dir.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<e2e::Process>> sims;
  std::vector<std::string> argv = {BASELOADER_PATH, "--check", "--report", dir + "/loads.jsonl"};
  for (int i = 0; i < kPorts; ++i) {
    sims.push_back(std::make_unique<e2e::Process>());
    if (!sims.back()->start({SIM_PATH, "--timeout", "120"}, dir, "/dev/null")) return 1;
    const std::string pty = sims.back()->readLine(10000);
    // The first line of a simulator must be its device path; other text, or none, ends the
    // benchmark before a check is timed.
    if (pty.rfind("/dev/", 0) != 0) {
      std::fprintf(stderr, "simulator %d did not start\n", i);
      return 1;
    }
    argv.push_back(pty);
  }
  std::vector<double> walls;
  std::string lastOut;
  int lastExit = -1;
  for (int run = 0; run < kRuns; ++run) {
    e2e::Process check;
    if (!check.start(argv, dir)) return 1;
    const e2e::RunResult r = check.wait(30000);
    walls.push_back(r.wallMs);
    lastOut = r.out;
    lastExit = r.exitCode;
  }
  // All are signalled before the first wait, so they shut down side by side and not one after
  // another.
  for (auto& sim : sims) sim->signal(SIGTERM);
  for (auto& sim : sims) sim->wait(10000);
  std::sort(walls.begin(), walls.end());
  // This counts output lines: 66 newlines give 64.
  const auto ready = static_cast<int>(std::count(lastOut.begin(), lastOut.end(), '\n') -
                                      2);  // less "N bytes" and the totals
  std::printf("--check of %d ports (pseudo-terminals of baseloader-sim), %d runs\n", kPorts, kRuns);
  std::printf("%10s %10s %10s %8s %6s\n", "min ms", "median ms", "max ms", "ready", "exit");
  // The times are sorted by now, so index 3 of 7 is the median.
  std::printf("%10.1f %10.1f %10.1f %5d/%d %6d\n", walls.front(), walls[walls.size() / 2],
              walls.back(), ready, kPorts, lastExit);
  // The search starts before the final newline, so "a\nb\n" yields "b\n", which brings its own
  // line end.
  std::printf("last line: %s", lastOut.substr(lastOut.rfind('\n', lastOut.size() - 2) + 1).c_str());
  const bool holds = walls.back() < kGoalMs;
  std::printf("Goal: every --check of %d ports within %.0f ms:            %s\n", kPorts, kGoalMs,
              holds ? "holds" : "MISSED");
  std::filesystem::remove_all(dir);
  return holds ? 0 : 1;
}
