// The benchmark behind `make bench`: the built baseloader against
// baseloader-sim pacing its replies at 57600 baud, per-block time against the
// floor the line and the protocol's pauses set, the loader's CPU use during a
// transfer and during the final key wait, and the give-up time against a
// silent device on simulated time. Every run checks that the image arrived
// intact. Exits 0 when every goal holds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Bytes;
using e2e::readFile;
using e2e::writeFile;

constexpr double kBaud = 57600;
// 73 request bytes and 7 reply bytes, 10 bits each.
constexpr double kWireMs = (73 + 7) * 10 * 1000 / kBaud;
constexpr double kFastFloorMs = 30 + 20 + kWireMs;
// The default mode's own cost: the pauses before the try, after the request
// and after the reply's read, then the empty read that ends the reply.
constexpr double kDefaultModelMs = 30 + 20 + 20 + 1001 + kWireMs;
// What each mode waits by design whatever the line: the pause before the try
// and the reply delay, and in default mode the pause after the reply's read
// and the empty read that ends it. The rest is the wire and the loader itself.
constexpr double kFastPausesMs = 30 + 20;
constexpr double kDefaultPausesMs = 30 + 20 + 20 + 1001;
constexpr double kFastGoal = 1.10;
constexpr double kDefaultGoal = 1.03;
constexpr double kFiveHundredGoalS = 36;
constexpr double kCpuShareGoal = 0.02;
// Several ports at once, against a single-port run of the same image.
constexpr double kStation16Goal = 1.10;
constexpr double kStation64Goal = 1.25;
constexpr double kStationCpuPerPortGoal = 0.01;
constexpr double kStationPeakGoalMb = 64;
// 100 tries, each: 30 ms pause, 73 bytes on the wire, 20 ms reply delay,
// 10 empty reads of 1001 ms with 20 ms pauses between them.
constexpr double kSilentModelS =
    100 * (30 + 73 * 10 * 1000 / kBaud + 20 + 10 * 1001 + 9 * 20) / 1000;

double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Inputs for an image of exactly `blocks` blocks; returns the merged image
// the loader must build from them.
Bytes makeInputs(const std::string& dir, int blocks) {
  const std::size_t footerSize = 30;
  const std::size_t headerSize = static_cast<std::size_t>(blocks) * 64 - 2 - footerSize;
  const Bytes header = e2e::sampleBytes(headerSize, static_cast<std::uint32_t>(blocks));
  const Bytes footer = e2e::sampleBytes(footerSize, 7);
  writeFile(dir + "/header.mgr", header);
  writeFile(dir + "/footer.mgr", footer);
  return e2e::mergedImage(header, footer);
}

// Reads what fd has until `stop` is in the text, the end, or the deadline.
bool readUntil(int fd, std::string& text, const std::string& stop, double deadlineMs) {
  while (text.find(stop) == std::string::npos) {
    const double left = deadlineMs - nowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return text.find(stop) != std::string::npos;
    }
  }
  return true;
}

// Waits for pid until the deadline, then kills it; the child's own rusage.
bool waitFor(pid_t pid, double deadlineMs, int& status, rusage& usage) {
  while (true) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
    if (nowMs() >= deadlineMs) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      return false;
    }
    usleep(1000);
  }
}

double cpuMsOf(const rusage& u) {
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double cpuMsOf(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Where a started program's standard streams go; -1 is /dev/null. With a
// terminal, it runs in a session of its own with that terminal as its
// controlling terminal on all three.
struct Stdio {
  int out = -1;
  int err = -1;
  const char* terminal = nullptr;
};

// Starts `program` with `args` (its own name first) in folder `dir` (or
// here); -1 when it cannot be started.
pid_t spawn(const char* program, const std::vector<std::string>& args, const Stdio& io,
            const std::string& dir = {}) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  int in = -1, out = -1, err = -1;
  if (io.terminal != nullptr) {
    setsid();
    const int tty = open(io.terminal, O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
    in = out = err = tty;
  } else {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(126);
    in = null;
    out = io.out >= 0 ? io.out : null;
    err = io.err >= 0 ? io.err : null;
  }
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  execv(program, argv.data());
  _exit(127);
}

// The simulated device of one run.
class Sim {
 public:
  ~Sim() { stop(); }

  // Starts it; false when no line path came.
  bool start(const std::string& dir, double timeoutS) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string timeout = std::to_string(static_cast<int>(timeoutS));
    const std::string received = dir + "/received.bin";
    pid_ = spawn(SIM_PATH, {SIM_PATH, "--pace", "57600", "--out", received, "--timeout", timeout},
                 Stdio{out[1], -1, nullptr});
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return false;
    }
    out_ = out[0];
    if (!readUntil(out_, text_, "\n", nowMs() + 10000)) return false;
    path_ = text_.substr(0, text_.find('\n'));
    return path_.rfind("/dev/", 0) == 0;
  }

  const std::string& path() const { return path_; }

  // Waits for the simulator to end by itself (the loader closed the line)
  // and reads its summary; kills it after the bound.
  bool finish(int& accepted, int& tries, int& rejected) {
    readUntil(out_, text_, "frames rejected", nowMs() + 10000);
    int status = 0;
    rusage u{};
    const bool ended = waitFor(pid_, nowMs() + 5000, status, u);
    pid_ = -1;
    const auto at = text_.rfind("sim: ");
    return ended && at != std::string::npos &&
           std::sscanf(text_.c_str() + at, "sim: %d blocks accepted, %d tries, %d frames rejected",
                       &accepted, &tries, &rejected) == 3;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
  std::string path_;
};

struct Run {
  double wallMs = 0;
  double cpuMs = 0;  // the whole process, from its rusage
  double transferMs = 0;
  double transferCpuMs = 0;
  bool intact = false;
  std::string problem;  // why the run does not count, if it does not
};

// The device holds exactly the image (whole blocks, the last padded with
// zeros), every block once, and the loader's r640_ext.mgr is that image too.
std::string checkDelivery(const std::string& dir, const Bytes& image, int accepted, int tries,
                          int rejected) {
  const std::size_t blocks = (image.size() + 63) / 64;
  if (readFile(dir + "/r640_ext.mgr") != image) return "r640_ext.mgr is not the merged image";
  const Bytes got = readFile(dir + "/received.bin");
  if (got.size() != blocks * 64 || !std::equal(image.begin(), image.end(), got.begin()) ||
      std::any_of(got.begin() + static_cast<long>(image.size()), got.end(),
                  [](std::uint8_t b) { return b != 0; }))
    return "the device's image differs from r640_ext.mgr";
  if (accepted != static_cast<int>(blocks))
    return "the device accepted " + std::to_string(accepted) + " blocks";
  if (tries != static_cast<int>(blocks) || rejected != 0)
    return std::to_string(tries) + " tries and " + std::to_string(rejected) +
           " rejected frames for " + std::to_string(blocks) + " blocks";
  return {};
}

Run loadOnce(const std::string& dir, int blocks, bool fast) {
  Run run;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const Bytes image = makeInputs(dir, blocks);
  Sim sim;
  if (!sim.start(dir, blocks * (fast ? 0.2 : 2.0) + 60)) {
    run.problem = "the simulator did not start";
    return run;
  }

  const std::string err = dir + "/err.txt";
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    run.problem = "pipe failed";
    return run;
  }
  const int errFile = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::string> args = {BASELOADER_PATH, "--no-wait", sim.path()};
  if (fast) args.insert(args.begin() + 1, "--fast");
  const double start = nowMs();
  const pid_t pid =
      errFile < 0 ? -1 : spawn(BASELOADER_PATH, args, Stdio{outPipe[1], errFile}, dir);
  close(outPipe[1]);
  if (errFile >= 0) close(errFile);
  if (pid < 0) {
    close(outPipe[0]);
    run.problem = "fork failed";
    return run;
  }
  clockid_t cpuClock{};
  const bool haveCpuClock = clock_getcpuclockid(pid, &cpuClock) == 0;

  // The transfer runs from the first "Block" line to "Error code:"; its CPU
  // share is sampled there, apart from start-up and image assembly.
  const double deadline = start + blocks * (fast ? 200.0 : 2000.0) + 30000;
  std::string out;
  double transferStartMs = 0, transferCpuStartMs = 0;
  bool inTransfer = false, transferDone = false;
  while (true) {
    pollfd p{outPipe[0], POLLIN, 0};
    const double left = deadline - nowMs();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left) + 1) < 0) break;
    char buf[4096];
    const ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
    const double cpu = haveCpuClock ? cpuMsOf(cpuClock) : -1;
    if (!inTransfer && out.find("Block ") != std::string::npos) {
      inTransfer = true;
      transferStartMs = nowMs();
      transferCpuStartMs = cpu;
    }
    if (inTransfer && !transferDone && out.find("Error code:") != std::string::npos) {
      transferDone = true;
      run.transferMs = nowMs() - transferStartMs;
      run.transferCpuMs = cpu - transferCpuStartMs;
    }
  }
  close(outPipe[0]);
  writeFile(dir + "/out.txt", Bytes(out.begin(), out.end()));
  int status = 0;
  rusage usage{};
  const bool ended = waitFor(pid, std::max(deadline, nowMs() + 1000), status, usage);
  run.wallMs = nowMs() - start;
  run.cpuMs = cpuMsOf(usage);
  if (!ended) {
    run.problem = "the loader did not end in time";
    return run;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.problem = "the loader ended with status " + std::to_string(status);
    return run;
  }
  if (!transferDone || !haveCpuClock || run.transferCpuMs < 0) {
    run.problem = "the transfer's CPU time could not be sampled";
    return run;
  }
  int accepted = -1, tries = -1, rejected = -1;
  if (!sim.finish(accepted, tries, rejected)) {
    run.problem = "no summary from the simulator";
    return run;
  }
  run.problem = checkDelivery(dir, image, accepted, tries, rejected);
  run.intact = run.problem.empty();
  return run;
}

// Several ports in one run: N simulators, each in a folder of its own, and
// one loader given all their lines.
struct StationRun {
  int ports = 0;
  double wallMs = 0;
  double cpuMs = 0;
  long peakKb = 0;  // the loader's peak resident memory
  int intact = 0;
  std::string problem;
};

StationRun loadStation(const std::string& dir, int ports, int blocks) {
  StationRun run;
  run.ports = ports;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const Bytes image = makeInputs(dir, blocks);
  std::vector<std::unique_ptr<Sim>> sims;
  std::vector<std::string> argv = {BASELOADER_PATH, "--fast", "--no-wait"};
  for (int i = 0; i < ports; ++i) {
    const std::string at = dir + "/sim-" + std::to_string(i);
    std::filesystem::create_directories(at);
    sims.push_back(std::make_unique<Sim>());
    if (!sims.back()->start(at, blocks * 0.2 + 120)) {
      run.problem = "simulator " + std::to_string(i) + " did not start";
      return run;
    }
    argv.push_back(sims.back()->path());
  }
  const double start = nowMs();
  const pid_t pid = spawn(BASELOADER_PATH, argv, Stdio{}, dir);
  if (pid < 0) {
    run.problem = "fork failed";
    return run;
  }
  int status = 0;
  rusage usage{};
  const bool ended = waitFor(pid, start + blocks * 200.0 + 60000, status, usage);
  run.wallMs = nowMs() - start;
  run.cpuMs = cpuMsOf(usage);
  run.peakKb = usage.ru_maxrss;
  if (!ended) {
    run.problem = "the loader did not end in time";
    return run;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.problem = "the loader ended with status " + std::to_string(status);
    return run;
  }
  for (int i = 0; i < ports; ++i) {
    const std::string at = dir + "/sim-" + std::to_string(i);
    int accepted = -1, tries = -1, rejected = -1;
    if (!sims[static_cast<std::size_t>(i)]->finish(accepted, tries, rejected)) {
      run.problem = "no summary from simulator " + std::to_string(i);
      continue;
    }
    std::filesystem::copy_file(dir + "/r640_ext.mgr", at + "/r640_ext.mgr");
    const std::string problem = checkDelivery(at, image, accepted, tries, rejected);
    if (problem.empty())
      ++run.intact;
    else
      run.problem = "port " + std::to_string(i) + ": " + problem;
  }
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Row {
  int blocks;
  bool fast;
  int runs;
  std::vector<Run> results;
  double msPerBlock = 0;
  double cpuMsPerBlock = 0;
  double maxCpuShare = 0;
  int intact = 0;
  double floorMs() const { return fast ? kFastFloorMs : kDefaultModelMs; }
  double beyondPausesMs() const { return msPerBlock - (fast ? kFastPausesMs : kDefaultPausesMs); }
  double ratio() const { return msPerBlock / floorMs(); }
  double goal() const { return fast ? kFastGoal : kDefaultGoal; }
};

void measure(Row& row, const std::string& scratch) {
  std::vector<double> perBlock, cpuPerBlock;
  for (int i = 0; i < row.runs; ++i) {
    const std::string dir = scratch + "/" + (row.fast ? "fast-" : "default-") +
                            std::to_string(row.blocks) + "-" + std::to_string(i);
    Run r = loadOnce(dir, row.blocks, row.fast);
    if (!r.problem.empty())
      std::printf("  %d blocks %s run %d: %s (folder %s)\n", row.blocks,
                  row.fast ? "--fast" : "default", i + 1, r.problem.c_str(), dir.c_str());
    else
      std::filesystem::remove_all(dir);
    if (r.intact) ++row.intact;
    perBlock.push_back(r.wallMs / row.blocks);
    cpuPerBlock.push_back(r.cpuMs / row.blocks);
    row.maxCpuShare =
        std::max(row.maxCpuShare, r.transferMs > 0 ? r.transferCpuMs / r.transferMs : 1.0);
    row.results.push_back(r);
  }
  row.msPerBlock = median(perBlock);
  row.cpuMsPerBlock = median(cpuPerBlock);
}

long procCpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> v;
  for (std::string w; fields >> w;) v.push_back(w);
  // From field 3 (state) on: utime is field 14, stime field 15.
  if (v.size() < 13) return -1;
  return std::atol(v[11].c_str()) + std::atol(v[12].c_str());
}

struct KeyWaitResult {
  bool ok = false;
  long ticks = -1;    // CPU clock ticks used while waiting, from /proc/PID/stat
  double cpuMs = -1;  // the same, from the process's CPU clock
  double waitedMs = 0;
  std::string problem;
};

// A loader that has a terminal of its own waits for the key after the load;
// its CPU time is sampled at the start and the end of a 2 s wait.
KeyWaitResult measureKeyWait(const std::string& scratch) {
  KeyWaitResult result;
  const std::string dir = scratch + "/key-wait";
  std::filesystem::create_directories(dir);
  const Bytes image = makeInputs(dir, 1);
  Sim sim;
  if (!sim.start(dir, 60)) {
    result.problem = "the simulator did not start";
    return result;
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    result.problem = "no pseudo-terminal for the console";
    return result;
  }
  const std::string console = ptsname(master);
  const pid_t pid = spawn(BASELOADER_PATH, {BASELOADER_PATH, "--fast", sim.path()},
                          Stdio{-1, -1, console.c_str()}, dir);
  std::string seen;
  int status = 0;
  rusage usage{};
  if (!readUntil(master, seen, "Press any key", nowMs() + 20000)) {
    result.problem = "no final prompt: " + seen;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(master);
    return result;
  }
  clockid_t cpuClock{};
  const bool haveCpuClock = clock_getcpuclockid(pid, &cpuClock) == 0;
  const double waitStart = nowMs();
  const long before = procCpuTicks(pid);
  const double cpuBefore = haveCpuClock ? cpuMsOf(cpuClock) : -1;
  usleep(2000000);
  const long after = procCpuTicks(pid);
  const double cpuAfter = haveCpuClock ? cpuMsOf(cpuClock) : -1;
  if (cpuBefore >= 0 && cpuAfter >= 0) result.cpuMs = cpuAfter - cpuBefore;
  result.waitedMs = nowMs() - waitStart;
  int stillWaiting = waitpid(pid, &status, WNOHANG);
  const char key = 'x';
  if (write(master, &key, 1) != 1) result.problem = "cannot type the key";
  const bool ended = stillWaiting == 0 && waitFor(pid, nowMs() + 5000, status, usage);
  close(master);
  if (stillWaiting != 0) {
    result.problem = "the loader did not wait for the key";
  } else if (!ended) {
    result.problem = "the key did not end the wait";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.problem = "the loader ended with status " + std::to_string(status);
  } else if (before < 0 || after < 0) {
    result.problem = "cannot read /proc/" + std::to_string(pid) + "/stat";
  }
  int accepted = -1, tries = -1, rejected = -1;
  if (result.problem.empty()) {
    if (!sim.finish(accepted, tries, rejected)) result.problem = "no summary from the simulator";
  }
  if (result.problem.empty()) result.problem = checkDelivery(dir, image, accepted, tries, rejected);
  result.ticks = after - before;
  result.ok = result.problem.empty();
  if (result.ok) std::filesystem::remove_all(dir);
  return result;
}

struct SilentResult {
  bool ok = false;
  double simulatedS = 0;
  double realMs = 0;
  std::string line;
};

SilentResult measureSilent() {
  SilentResult r;
  std::FILE* p = popen(SILENT_PATH, "r");
  if (p == nullptr) return r;
  char buf[512] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  const int status = pclose(p);
  if (!got || status != 0) return r;
  const std::string text = buf;
  if (std::sscanf(buf, "simulated_s=%lf real_ms=%lf", &r.simulatedS, &r.realMs) != 2) return r;
  const auto at = text.find("line=");
  if (at != std::string::npos) r.line = text.substr(at + 5, text.find('\n') - at - 5);
  r.ok = true;
  return r;
}

const char* verdict(bool holds) { return holds ? "holds" : "MISSED"; }

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const char* tmp = std::getenv("TMPDIR");
  std::string scratch = std::string(tmp != nullptr ? tmp : "/tmp") + "/baseloader-bench.XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }

  std::printf("baseloader against baseloader-sim --pace 57600 (wire time %.1f ms a block)\n",
              kWireMs);
  std::fflush(stdout);
  std::vector<Row> rows = {{1, true, 5, {}},  {10, true, 5, {}}, {100, true, 5, {}},
                           {1, false, 3, {}}, {3, false, 3, {}}, {500, true, 1, {}}};
  for (Row& row : rows) {
    std::printf("measuring %d blocks, %s, %d run%s...\n", row.blocks,
                row.fast ? "--fast" : "default", row.runs, row.runs == 1 ? "" : "s");
    std::fflush(stdout);
    measure(row, scratch);
  }
  // Several ports: 500 blocks each, --fast; BENCH_STATION_BLOCKS shortens it.
  const char* blocksEnv = std::getenv("BENCH_STATION_BLOCKS");
  const int stationBlocks = blocksEnv != nullptr ? std::max(1, std::atoi(blocksEnv)) : 500;
  std::vector<StationRun> station;
  for (int ports : {1, 4, 16, 64}) {
    std::printf("measuring %d port%s at once, %d blocks each, --fast...\n", ports,
                ports == 1 ? "" : "s", stationBlocks);
    std::fflush(stdout);
    station.push_back(
        loadStation(scratch + "/station-" + std::to_string(ports), ports, stationBlocks));
    if (!station.back().problem.empty())
      std::printf("  %d ports: %s\n", ports, station.back().problem.c_str());
  }
  std::printf("measuring the final key wait...\n");
  std::fflush(stdout);
  const KeyWaitResult key = measureKeyWait(scratch);
  const SilentResult silent = measureSilent();

  std::printf("\n%7s %-8s %5s %13s %13s %6s %6s %13s %11s %10s %7s\n", "blocks", "mode", "runs",
              "median ms/blk", "floor ms/blk", "ratio", "goal", "beyond pauses", "CPU ms/blk",
              "xfer CPU %", "intact");
  bool allIntact = true, fastHolds = true, defaultHolds = true, cpuHolds = true;
  double fiveHundredS = 0;
  for (const Row& row : rows) {
    std::printf("%7d %-8s %5d %13.1f %13.1f %6.3f %6.2f %13.1f %11.3f %10.2f %4d/%d\n", row.blocks,
                row.fast ? "fast" : "default", row.runs, row.msPerBlock, row.floorMs(), row.ratio(),
                row.goal(), row.beyondPausesMs(), row.cpuMsPerBlock, row.maxCpuShare * 100,
                row.intact, row.runs);
    allIntact = allIntact && row.intact == row.runs;
    (row.fast ? fastHolds : defaultHolds) &= row.ratio() <= row.goal();
    cpuHolds = cpuHolds && row.maxCpuShare < kCpuShareGoal;
    if (row.blocks == 500) fiveHundredS = row.msPerBlock * row.blocks / 1000;
  }
  allIntact = allIntact && key.ok;
  std::printf(
      "\nms/blk: wall time of the whole run over its blocks (start-up included); floor: fast\n"
      "30 + 20 + wire, default 30 + 20 + 20 + 1001 + wire; beyond pauses: ms/blk less the\n"
      "mode's own pauses (fast 30 + 20, default 30 + 20 + 20 + 1001), i.e. the wire and the\n"
      "loader; CPU ms/blk: the loader's user + system time (rusage) over its blocks; xfer\n"
      "CPU %%: its CPU time from the first \"Block\" line to \"Error code:\" over that wall\n"
      "time, the highest of the runs. A pseudo-terminal takes the 73 request bytes at once,\n"
      "so their 12.7 ms on the wire is not spent here (a Linux serial port also takes them\n"
      "into its queue at once, and the wire time runs inside the 20 ms reply delay); the\n"
      "simulator paces only its 7 reply bytes.\n");

  std::printf("\n500 blocks (32000 bytes) in --fast: %.1f s\n", fiveHundredS);
  if (key.ok || key.ticks >= 0)
    std::printf(
        "final key wait: %ld CPU ticks (of %ld a second; %.3f ms on its CPU clock) in %.0f ms "
        "of waiting\n",
        key.ticks, sysconf(_SC_CLK_TCK), key.cpuMs, key.waitedMs);
  if (!key.ok) std::printf("final key wait: %s\n", key.problem.c_str());
  if (silent.ok)
    std::printf(
        "silent device, simulated time: gives up after %.1f s (model %.1f s), "
        "\"%s\", in %.1f ms of real time\n",
        silent.simulatedS, kSilentModelS, silent.line.c_str(), silent.realMs);
  else
    std::printf("silent device: the simulated-time run failed\n");

  std::printf("\n%6s %10s %14s %13s %13s %10s %7s\n", "ports", "wall s", "x single port", "CPU s",
              "CPU %/port", "peak MB", "intact");
  const double single = station.front().wallMs;
  bool stationTimeHolds = true, stationCpuHolds = true, stationMemoryHolds = true;
  for (const StationRun& r : station) {
    const double ratio = single > 0 ? r.wallMs / single : 0;
    const double perPort = r.wallMs > 0 ? r.cpuMs / r.wallMs / r.ports : 1;
    const double peakMb = static_cast<double>(r.peakKb) / 1024;
    std::printf("%6d %10.1f %14.3f %13.2f %13.3f %10.1f %4d/%d\n", r.ports, r.wallMs / 1000, ratio,
                r.cpuMs / 1000, perPort * 100, peakMb, r.intact, r.ports);
    if (r.ports == 16) stationTimeHolds &= ratio > 0 && ratio <= kStation16Goal;
    if (r.ports == 64) {
      stationTimeHolds &= ratio > 0 && ratio <= kStation64Goal;
      stationMemoryHolds = peakMb < kStationPeakGoalMb;
    }
    stationCpuHolds = stationCpuHolds && perPort < kStationCpuPerPortGoal;
    allIntact = allIntact && r.intact == r.ports;
  }
  std::printf(
      "\n%d blocks an image. 1 port is the single-port run; x single port: wall time over\n"
      "that run's; CPU %%/port: the loader's user + system time (rusage) over the wall time\n"
      "and the ports; peak MB: its peak resident memory (ru_maxrss).\n",
      stationBlocks);

  const bool fiveHundredHolds = fiveHundredS > 0 && fiveHundredS < kFiveHundredGoalS;
  const bool keyHolds = key.ok && key.ticks == 0;
  const bool silentHolds = silent.ok && silent.line == "Write code:2, try=100" &&
                           std::abs(silent.simulatedS - kSilentModelS) < kSilentModelS * 0.01;
  std::printf("\nGoals:\n");
  std::printf("  --fast median per block at most %.2f x its floor:        %s\n", kFastGoal,
              verdict(fastHolds));
  std::printf("  500-block image in --fast in under %.0f s:                %s\n", kFiveHundredGoalS,
              verdict(fiveHundredHolds));
  std::printf("  default median per block at most %.2f x its model:       %s\n", kDefaultGoal,
              verdict(defaultHolds));
  std::printf("  loader CPU under %.0f%% of one core during every transfer: %s\n",
              kCpuShareGoal * 100, verdict(cpuHolds));
  std::printf("  no CPU while waiting for the final key:                 %s\n", verdict(keyHolds));
  std::printf("  silent device: gives up at the model's time, try=100:   %s\n",
              verdict(silentHolds));
  std::printf("  several ports: at most %.2f x at 16, %.2f x at 64:      %s\n", kStation16Goal,
              kStation64Goal, verdict(stationTimeHolds));
  std::printf("  several ports: loader CPU under %.0f%% of a core a port:   %s\n",
              kStationCpuPerPortGoal * 100, verdict(stationCpuHolds));
  std::printf("  several ports: peak memory under %.0f MB at 64 ports:     %s\n",
              kStationPeakGoalMb, verdict(stationMemoryHolds));
  std::printf("  image intact in every run:                              %s\n", verdict(allIntact));

  const bool all = fastHolds && fiveHundredHolds && defaultHolds && cpuHolds && keyHolds &&
                   silentHolds && stationTimeHolds && stationCpuHolds && stationMemoryHolds &&
                   allIntact;
  if (all) std::filesystem::remove_all(scratch);
  return all ? 0 : 1;
}
