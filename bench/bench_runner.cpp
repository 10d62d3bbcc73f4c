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
#include <sys/stat.h>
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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Bytes;
using e2e::readFile;
using e2e::writeFile;

// The simulators are started with the same rate as text ("--pace 57600"). The floors and the
// silent model are derived from this constant, so a new rate has to be set in both places.
constexpr double kBaud = 57600;
// 73 request bytes and 7 reply bytes, 10 bits each.
constexpr double kWireMs = (73 + 7) * 10 * 1000 / kBaud;
// 80 bytes of 10 bits at 57600 baud take 13.9 ms, so the fast floor is about 63.9 ms a block. The
// default model below comes to about 1084.9 ms in the same way.
constexpr double kFastFloorMs = 30 + 20 + kWireMs;
// The default mode's own cost: the pauses before the try, after the request
// and after the reply's read, then the empty read that ends the reply.
constexpr double kDefaultModelMs = 30 + 20 + 20 + 1001 + kWireMs;
// What each mode waits by design whatever the line: the pause before the try
// and the reply delay, and in default mode the pause after the reply's read
// and the empty read that ends it. The rest is the wire and the loader itself.
constexpr double kFastPausesMs = 30 + 20;
// This is kDefaultModelMs without the wire time: 1071 ms. Row::beyondPausesMs() subtracts it, so a
// pause added to one of the two constants belongs in the other as well.
constexpr double kDefaultPausesMs = 30 + 20 + 20 + 1001;
// Both goals are ratios to the times above: 1.10 x 63.9 ms allows about 70.3 ms a block in --fast,
// and 1.03 x 1084.9 ms about 1117 ms in default mode. The loader's start-up counts too, spread
// over the run's blocks.
constexpr double kFastGoal = 1.10;
constexpr double kDefaultGoal = 1.03;
// At the floor alone 500 blocks need about 31.9 s, so this goal leaves roughly 4 s for start-up
// and the loader's own work.
constexpr double kFiveHundredGoalS = 36;
// A share of one core over the transfer's wall time, not over the whole run: start-up and image
// assembly are left out of it.
constexpr double kCpuShareGoal = 0.02;
// Several ports at once, against a single-port run of the same image.
constexpr double kStation16Goal = 1.10;
// Wall time with 64 ports over the wall time with one, for the same image on each. 1.00 would mean
// that the ports do not slow each other at all.
constexpr double kStation64Goal = 1.25;
constexpr double kStationCpuPerPortGoal = 0.01;
constexpr double kStationPeakGoalMb = 64;
// A station (--watch): slots x units on the rehearsal, paced devices.
constexpr int kWatchSlots = 64;
// 64 slots x 10 units make 640 loads. That product is also the station's --count and the number of
// loaded units that main() demands, so all of them follow from these two constants.
constexpr int kWatchUnits = 10;
constexpr int kWatchBlocks = 10;
// Compared with WatchRun::overhead(), the extra time of a unit at the station relative to a
// single-port run.
constexpr double kWatchOverheadGoal = 0.05;
constexpr double kWatchFirstFrameMedianGoalMs = 250;
constexpr double kWatchFirstFrameMaxGoalMs = 1000;
constexpr double kWatchIdleSeconds = 30;
// A share of one core: 0.005 of the 30 s sample is 150 ms of CPU time.
constexpr double kWatchIdleCpuGoal = 0.005;
constexpr double kWatchPeakGoalMb = 64;
// The same station with its standard output never read: units per hour.
constexpr double kWatchUnreadGoal = 0.05;
// The same station with --next scan, each unit's serial typed on standard
// input as it appears, and a before-unit gate of `true`: units per hour.
constexpr double kWatchScannedGoal = 0.05;
// 100 tries, each: 30 ms pause, 73 bytes on the wire, 20 ms reply delay,
// 10 empty reads of 1001 ms with 20 ms pauses between them.
constexpr double kSilentModelS =
    100 * (30 + 73 * 10 * 1000 / kBaud + 20 + 10 * 1001 + 9 * 20) / 1000;

// Steady time, for deadlines and durations within this process. It cannot be compared with
// wallMs(), whose values are matched against the times in records and tallies.
double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Inputs for an image of exactly `blocks` blocks; returns the merged image
// the loader must build from them.
Bytes makeInputs(const std::string& dir, int blocks) {
  // The header takes what the footer and 2 further bytes leave of the image. For 10 blocks that is
  // 640 - 2 - 30 = 608 bytes. `blocks` must be at least 1, since the subtraction is unsigned and
  // would wrap at 0.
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
  // The text is searched before the first read, so a marker that an earlier call already brought
  // in returns at once. What was read stays in `text` when the result is false, for the caller's
  // message or a later call.
  while (text.find(stop) == std::string::npos) {
    const double left = deadlineMs - nowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The cast cuts off the fraction, so one is added: with 0.4 ms left, poll waits 1 ms and does
    // not spin at 0. A timeout or an interrupted poll goes back to the deadline test above.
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
  // Polls without blocking so that the deadline can be kept. True means that the child ended by
  // itself; how it ended is still for the caller to read from `status`.
  while (true) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) return true;
    // An error other than an interruption, such as a pid that is no child of this process, ends
    // the wait with `usage` left unfilled.
    if (done < 0 && errno != EINTR) return false;
    if (nowMs() >= deadlineMs) {
      kill(pid, SIGKILL);
      // Reaps the killed child, which leaves no zombie behind and still fills `status` and `usage`
      // for the caller.
      wait4(pid, &status, 0, &usage);
      return false;
    }
    // The step of the polling: a wall time taken after this function can be late by about 1 ms or
    // a little more.
    usleep(1000);
  }
}

double cpuMsOf(const rusage& u) {
  // User and system time together: 1 s and 250000 us give 1000 + 250 = 1250 ms.
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double cpuMsOf(clockid_t clock) {
  timespec t{};
  // -1 marks a sample that could not be taken. Callers test for a negative value before they
  // subtract two samples.
  if (clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Where a started program's standard streams go; -1 is /dev/null. With a
// terminal, it runs in a session of its own with that terminal as its
// controlling terminal on all three.
struct Stdio {
  // The descriptors are borrowed. The child gets copies of them, and the caller closes its own
  // afterwards; a pipe's write end left open here would keep the reader from seeing the end.
  int out = -1;
  int err = -1;
  // When this is set, the three descriptors are ignored.
  const char* terminal = nullptr;
  int in = -1;  // else /dev/null
};

// Starts `program` with `args` (its own name first) in folder `dir` (or
// here); -1 when it cannot be started.
pid_t spawn(const char* program, const std::vector<std::string>& args, const Stdio& io,
            const std::string& dir = {}) {
  // execv takes pointers to writable characters, so they point into this copy, which has to stay
  // unchanged once they are taken. The array is built before the fork, leaving the child little
  // more than system calls to make.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The parent returns on the next line with the pid or -1. Everything after it runs in the child
  // alone, which leaves by execv or by _exit; _exit does not write out the parent's buffered
  // output a second time.
  const pid_t pid = fork();
  if (pid != 0) return pid;
  int in = -1, out = -1, err = -1;
  if (io.terminal != nullptr) {
    // Must come before TIOCSCTTY: only the leader of a session that has no controlling terminal
    // yet can take one.
    setsid();
    const int tty = open(io.terminal, O_RDWR);
    // The parent has its pid by now, so a failure of the set-up shows as exit status 126, and a
    // failed execv as 127, not as -1 from spawn().
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
    in = out = err = tty;
  } else {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(126);
    in = io.in >= 0 ? io.in : null;
    out = io.out >= 0 ? io.out : null;
    err = io.err >= 0 ? io.err : null;
  }
  // The folder changes before execv, so a relative program path would be looked up from `dir`.
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
  // Copies made by dup2 do not carry the close-on-exec flag. Pipe ends opened with O_CLOEXEC
  // therefore reach the program as its streams 0 to 2, while their originals close at execv.
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  execv(program, argv.data());
  _exit(127);
}

// The simulated device of one run.
class Sim {
 public:
  // Covers the early returns of the measuring functions: a simulator that still runs is killed
  // when its object goes.
  ~Sim() { stop(); }

  // Starts it; false when no line path came.
  bool start(const std::string& dir, double timeoutS) {
    int out[2];
    // Close-on-exec keeps these ends out of programs started later. With several simulators at
    // once, an inherited write end would hold off the end of this pipe.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    // Cut to whole seconds: a single block in --fast asks for 60.2 and passes "60".
    const std::string timeout = std::to_string(static_cast<int>(timeoutS));
    const std::string received = dir + "/received.bin";
    pid_ = spawn(SIM_PATH, {SIM_PATH, "--pace", "57600", "--out", received, "--timeout", timeout},
                 Stdio{out[1], -1, nullptr});
    // From here on the simulator holds the only write end, so its exit ends the reads in
    // readUntil().
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return false;
    }
    out_ = out[0];
    // The first line printed is the path of the simulated line. Anything read beyond it stays in
    // text_, where finish() looks for the summary.
    if (!readUntil(out_, text_, "\n", nowMs() + 10000)) return false;
    path_ = text_.substr(0, text_.find('\n'));
    // Refuses a first line that is no device path, so that an error message is not handed to the
    // loader as a port.
    return path_.rfind("/dev/", 0) == 0;
  }

  const std::string& path() const { return path_; }

  // Waits for the simulator to end by itself (the loader closed the line)
  // and reads its summary; kills it after the bound.
  bool finish(int& accepted, int& tries, int& rejected) {
    // The result is not tested, because the parse below decides whether a summary came. Reading
    // comes before waiting, so that the simulator cannot block on a full pipe while this process
    // waits for its exit.
    readUntil(out_, text_, "frames rejected", nowMs() + 10000);
    int status = 0;
    rusage u{};
    const bool ended = waitFor(pid_, nowMs() + 5000, status, u);
    // The pid has been waited for and may be used again by the system, so stop() must not signal
    // it.
    pid_ = -1;
    // The last "sim: " counts. "sim: 10 blocks accepted, 10 tries, 0 frames rejected" gives 10, 10
    // and 0; fewer than three numbers make the result false.
    const auto at = text_.rfind("sim: ");
    return ended && at != std::string::npos &&
           std::sscanf(text_.c_str() + at, "sim: %d blocks accepted, %d tries, %d frames rejected",
                       &accepted, &tries, &rejected) == 3;
  }

  void stop() {
    // Both members go back to -1, so a second call, or one after finish(), neither signals nor
    // closes twice.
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
  // From just before the fork until the loader has been waited for, so start-up and image assembly
  // are included.
  double wallMs = 0;
  double cpuMs = 0;  // the whole process, from its rusage
  // From the first "Block " to "Error code:" as this process reads them from the loader's output.
  // It stays 0 when one of them did not come.
  double transferMs = 0;
  double transferCpuMs = 0;
  bool intact = false;
  std::string problem;  // why the run does not count, if it does not
};

// The device holds exactly the image (whole blocks, the last padded with
// zeros), every block once, and the loader's r640_ext.mgr is that image too.
std::string checkDelivery(const std::string& dir, const Bytes& image, int accepted, int tries,
                          int rejected) {
  // Rounded up to whole blocks: 640 bytes give 703 / 64 = 10, and 641 bytes would give 704 / 64 =
  // 11.
  const std::size_t blocks = (image.size() + 63) / 64;
  if (readFile(dir + "/r640_ext.mgr") != image) return "r640_ext.mgr is not the merged image";
  const Bytes got = readFile(dir + "/received.bin");
  // The size is compared first, because the two tests after it step through `got` on the
  // assumption that it is at least as long as the image.
  if (got.size() != blocks * 64 || !std::equal(image.begin(), image.end(), got.begin()) ||
      std::any_of(got.begin() + static_cast<long>(image.size()), got.end(),
                  [](std::uint8_t b) { return b != 0; }))
    return "the device's image differs from r640_ext.mgr";
  if (accepted != static_cast<int>(blocks))
    return "the device accepted " + std::to_string(accepted) + " blocks";
  // A retry counts as a problem even when the image arrived whole: 11 tries for 10 blocks would
  // distort the time per block.
  if (tries != static_cast<int>(blocks) || rejected != 0)
    return std::to_string(tries) + " tries and " + std::to_string(rejected) +
           " rejected frames for " + std::to_string(blocks) + " blocks";
  return {};
}

Run loadOnce(const std::string& dir, int blocks, bool fast) {
  Run run;
  // Starts from an empty folder, so an old received.bin or r640_ext.mgr cannot pass for this run's
  // result.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const Bytes image = makeInputs(dir, blocks);
  Sim sim;
  // The simulator's own time limit grows with the image: 500 blocks in --fast get 500 x 0.2 + 60 =
  // 160 s, and 3 blocks in default mode get 66 s.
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
  // Standard error goes to a file in the run's folder, which measure() keeps when the run has a
  // problem. Standard output goes through the pipe, since its lines mark the transfer.
  const int errFile = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::string> args = {BASELOADER_PATH, "--no-wait", sim.path()};
  // Placed right after the program's name, before --no-wait and the port.
  if (fast) args.insert(args.begin() + 1, "--fast");
  const double start = nowMs();
  const pid_t pid =
      errFile < 0 ? -1 : spawn(BASELOADER_PATH, args, Stdio{outPipe[1], errFile}, dir);
  // With the loader then holding the only write end, the read loop below ends when the loader
  // does.
  close(outPipe[1]);
  if (errFile >= 0) close(errFile);
  if (pid < 0) {
    close(outPipe[0]);
    run.problem = "fork failed";
    return run;
  }
  clockid_t cpuClock{};
  // The loader's CPU clock can be read from here while it runs. The rusage in waitFor() comes only
  // at its end and covers the whole run, so it cannot give the transfer's part.
  const bool haveCpuClock = clock_getcpuclockid(pid, &cpuClock) == 0;

  // The transfer runs from the first "Block" line to "Error code:"; its CPU
  // share is sampled there, apart from start-up and image assembly.
  const double deadline = start + blocks * (fast ? 200.0 : 2000.0) + 30000;
  std::string out;
  double transferStartMs = 0, transferCpuStartMs = 0;
  bool inTransfer = false, transferDone = false;
  while (true) {
    pollfd p{outPipe[0], POLLIN, 0};
    // The loop ends at the loader's end of output or at the deadline. For 500 blocks in --fast
    // that is 500 x 200 ms + 30 s = 130 s after the start.
    const double left = deadline - nowMs();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left) + 1) < 0) break;
    char buf[4096];
    const ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
    // Sampled before the text is searched, since the loader goes on using CPU in the meantime.
    const double cpu = haveCpuClock ? cpuMsOf(cpuClock) : -1;
    // The whole text so far is searched, not just the new piece, because a marker can be split
    // between two reads.
    if (!inTransfer && out.find("Block ") != std::string::npos) {
      inTransfer = true;
      transferStartMs = nowMs();
      transferCpuStartMs = cpu;
    }
    // Not an else branch: when one read brings both markers, the transfer starts and ends in the
    // same pass.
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
  // At least one more second is allowed, for a loader that closed its output just before the
  // deadline and has yet to exit.
  const bool ended = waitFor(pid, std::max(deadline, nowMs() + 1000), status, usage);
  run.wallMs = nowMs() - start;
  run.cpuMs = cpuMsOf(usage);
  if (!ended) {
    run.problem = "the loader did not end in time";
    return run;
  }
  // The loader's own failure is reported before the checks below, most of which would fail as its
  // consequence.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.problem = "the loader ended with status " + std::to_string(status);
    return run;
  }
  if (!transferDone || !haveCpuClock || run.transferCpuMs < 0) {
    run.problem = "the transfer's CPU time could not be sampled";
    return run;
  }
  int accepted = -1, tries = -1, rejected = -1;
  // Asked for only now: the simulator ends once the loader has closed the line.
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
  // How many ports passed checkDelivery(). main() wants it equal to `ports`.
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
    // The simulators start one after another, each waited for until its path is known, so the
    // first one idles while the rest come up. Its limit is therefore wider than in loadOnce(): 500
    // blocks get 220 s.
    if (!sims.back()->start(at, blocks * 0.2 + 120)) {
      run.problem = "simulator " + std::to_string(i) + " did not start";
      return run;
    }
    argv.push_back(sims.back()->path());
  }
  const double start = nowMs();
  // All three streams are /dev/null here; this run is measured by its wall time and rusage alone.
  // The loader works in `dir`, where makeInputs() put the two inputs.
  const pid_t pid = spawn(BASELOADER_PATH, argv, Stdio{}, dir);
  if (pid < 0) {
    run.problem = "fork failed";
    return run;
  }
  int status = 0;
  rusage usage{};
  // The ports load at the same time, so the bound does not grow with their number: 500 blocks get
  // 160 s.
  const bool ended = waitFor(pid, start + blocks * 200.0 + 60000, status, usage);
  run.wallMs = nowMs() - start;
  run.cpuMs = cpuMsOf(usage);
  // Linux gives ru_maxrss in kilobytes; main() divides by 1024 for its megabytes.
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
      // The other ports are still checked and counted. With several bad ports, `problem` names the
      // last one.
      continue;
    }
    // The loader writes one merged image for all its ports, but checkDelivery() expects it next to
    // each simulator's received.bin.
    std::filesystem::copy_file(dir + "/r640_ext.mgr", at + "/r640_ext.mgr");
    const std::string problem = checkDelivery(at, image, accepted, tries, rejected);
    if (problem.empty())
      ++run.intact;
    else
      run.problem = "port " + std::to_string(i) + ": " + problem;
  }
  return run;
}

double wallMs() {
  using namespace std::chrono;
  // The system clock, so that times taken here can be set against the records' timestamps and the
  // rehearsal's tally, which other processes write.
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// "2026-12-25T04:30:13.268Z" as milliseconds since the epoch; -1 if it is not that.
double isoMs(const std::string& text) {
  std::tm t{};
  int ms = 0;
  // The fraction is read as a whole number and so must have three digits: ".268" is 268 ms, but
  // ".5" would count as 5 ms.
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
    return -1;
  // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm then takes
  // the fields as UTC, whatever the local time zone.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<double>(timegm(&t)) * 1000 + ms;
}

double median(std::vector<double> v);
long procCpuTicks(pid_t pid);

// A station: baseloader --watch on kWatchSlots slots of the rehearsal
// (baseloader-sim --station), kWatchUnits units each, every unit a device
// paced at 57600 baud; and the same station with every slot empty.
struct WatchRun {
  double singleMs = 0;               // a single-port run of the same image, start to exit (median)
  double busyMs = 0;                 // per unit: its port's appearance to its record's end (mean)
  double loadMs = 0;                 // per unit: its record's start to end (mean)
  double wallS = 0;                  // the whole station, the rehearsal's gaps included
  // A unit whose first frame was not seen is entered as 1e9 ms, so it cannot pass the goal for the
  // slowest one.
  std::vector<double> firstFrameMs;  // per unit: its port's appearance to its first frame
  int loaded = 0;
  // Record lines that name a slot, whatever their result; `loaded` counts those among them with
  // the result "loaded".
  int records = 0;
  double cpuS = 0;
  long peakKb = 0;
  double idleCpuMs = -1;  // in kWatchIdleSeconds with every slot empty
  long idleTicks = -1;
  std::string problem;
  // 0.03 means 3% more time a unit: 824 ms at the station against 800 ms alone. Without a
  // single-port time the result is 1, which misses the goal.
  double overhead() const { return singleMs > 0 ? busyMs / singleMs - 1 : 1; }
  // Derived from the mean time of a unit and not from wallS, so the rehearsal's gaps between units
  // do not lower it: 1000 ms a unit gives 64 x 3600 = 230400 an hour.
  double unitsPerHour() const { return busyMs > 0 ? kWatchSlots * 3600000.0 / busyMs : 0; }
};

// The lines that `fd` gives, each with the time it came.
struct LineReader {
  // The descriptor must be non-blocking, because drain() reads until nothing is left. It is not
  // closed here; that stays with the caller.
  explicit LineReader(int from) : fd(from) {}
  int fd = -1;
  std::string pending;
  bool ended = false;
  // Reads what is there; calls `each(line, ms)` for each whole line.
  template <typename F>
  void drain(F each) {
    char buf[65536];
    while (true) {
      const ssize_t n = read(fd, buf, sizeof buf);
      // Only a read of 0 bytes is the end. A negative result, as when nothing is there yet, leaves
      // `ended` false, and the caller polls again.
      if (n == 0) ended = true;
      if (n <= 0) return;
      // One time for all the lines of a read, so lines that arrive together carry the same arrival
      // time.
      const double at = wallMs();
      pending.append(buf, static_cast<std::size_t>(n));
      // A line cut off by the end of the read stays in `pending` until a later call brings the
      // rest.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        each(pending.substr(0, nl), at);
        pending.erase(0, nl + 1);
      }
    }
  }
};

std::vector<std::string> watchArgs(const std::string& links, int slots) {
  // measureWatch() inserts its further options at index 4, between these four and the slots. An
  // option added here moves that place.
  std::vector<std::string> args = {BASELOADER_PATH, "--watch", "--fast", "--no-wait"};
  // Slots count from 1, as in "slot1=LINKS/slot1". The links need not exist yet: a unit appears
  // when the rehearsal makes its link.
  for (int i = 1; i <= slots; ++i)
    args.push_back("slot" + std::to_string(i) + "=" + links + "/slot" + std::to_string(i));
  return args;
}

// Waits for the station's "N bytes" line on `out`: then it watches.
bool stationUp(LineReader& out, double deadlineMs) {
  bool up = false;
  while (!up && nowMs() < deadlineMs && !out.ended) {
    pollfd p{out.fd, POLLIN, 0};
    // Waits in steps of 100 ms, so that the loop's test of the deadline gets its turn when no
    // output comes.
    poll(&p, 1, 100);
    out.drain([&](const std::string& line, double) {
      // The line must end in " bytes" with something before it. Other lines are read and dropped.
      if (line.size() > 6 && line.compare(line.size() - 6, 6, " bytes") == 0) up = true;
    });
  }
  return up;
}

// Fills a pipe until it takes no more.
void fillPipe(int fd) {
  // Without O_NONBLOCK the write that finds the pipe full would block for ever, as nobody reads
  // the other end.
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, '#');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  // The flag belongs to the open pipe end, which the station shares as its standard output. Left
  // set, the station's writes would fail at once when the pipe is full, instead of blocking as
  // this case wants.
  fcntl(fd, F_SETFL, flags);
}

// Unread: the station's standard output is full from the moment it watches
// and never read again (its standard error still is). Scanned: --next scan
// with a before-unit gate of `true`, the rehearsal typing each unit's serial
// into the station's standard input as the unit appears.
enum class WatchMode { Read, Unread, Scanned };

// Runs in stages: five single loads for comparison, the station with the rehearsal feeding it,
// then the evaluation, which joins the rehearsal's tally, the trace lines and the station's
// records by slot. The idle measurement at the end is made in Read mode only.
void measureWatch(const std::string& scratch, WatchRun& run, WatchMode mode = WatchMode::Read) {
  const bool readOutput = mode != WatchMode::Unread;
  const bool scanned = mode == WatchMode::Scanned;
  const std::string dir = scratch + (mode == WatchMode::Read     ? "/watch"
                                     : mode == WatchMode::Unread ? "/watch-unread"
                                                                 : "/watch-scanned");
  const std::string links = dir + "/links";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(links);
  const Bytes image = makeInputs(dir, kWatchBlocks);
  writeFile(dir + "/image.bin", image);

  // A single unit's load, as a single-port run of the same image.
  std::vector<double> single;
  // The median of five whole runs is what a station's unit is compared with. One failed run ends
  // the measurement, because overhead() has no meaning without it.
  for (int i = 0; i < 5; ++i) {
    const std::string one = dir + "/single-" + std::to_string(i);
    const Run r = loadOnce(one, kWatchBlocks, true);
    if (!r.problem.empty()) {
      run.problem = "single-port run: " + r.problem;
      return;
    }
    single.push_back(r.wallMs);
    std::filesystem::remove_all(one);
  }
  run.singleMs = median(single);

  // Only the reading ends do not block: the programs' writes must.
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      fcntl(out[0], F_SETFL, O_NONBLOCK) != 0 || fcntl(err[0], F_SETFL, O_NONBLOCK) != 0) {
    run.problem = "pipe failed";
    return;
  }
  std::vector<std::string> args = watchArgs(links, kWatchSlots);
  // --trace supplies the frame lines on standard error from which first frames are timed, and
  // --report the records read at the end. The count, 64 x 10 = 640, lets the station end by
  // itself.
  args.insert(args.begin() + 4, {"--trace", "--report", dir + "/records.jsonl", "--count",
                                 std::to_string(kWatchSlots * kWatchUnits)});
  // The scans' FIFO, held open here for reading and writing: the station's
  // input never ends while the rehearsal comes and goes.
  const std::string scans = dir + "/scans";
  int scansFd = -1;
  // Opening a FIFO for reading and writing does not wait for a partner on Linux; opening it for
  // reading alone would block here until the rehearsal came.
  if (scanned) {
    if (mkfifo(scans.c_str(), 0600) != 0 ||
        (scansFd = open(scans.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
      run.problem = "no FIFO for the scans";
      return;
    }
    args.insert(args.begin() + 4, {"--next", "scan", "--before-unit", "true", ";"});
  }
  // scansFd is -1 in the other two modes, which gives the station /dev/null as its standard input.
  const pid_t station = spawn(BASELOADER_PATH, args, Stdio{out[1], err[1], nullptr, scansFd}, dir);
  // In Unread mode this end stays open a little longer, because fillPipe() writes to it. The pipe
  // is filled only after stationUp(), which still has to read the station's ready line from it.
  if (readOutput) close(out[1]);
  close(err[1]);
  LineReader stationOut(out[0]), stationErr(err[0]);
  if (station < 0 || !stationUp(stationOut, nowMs() + 20000)) {
    run.problem = "the station did not start";
    if (station > 0) kill(station, SIGKILL);
    return;
  }
  // The reading end, out[0], stays open without being read until the station has ended. Closing it
  // earlier would turn a full pipe into a broken one, which is a different case.
  if (!readOutput) {
    fillPipe(out[1]);
    close(out[1]);
  }
  usleep(500000);

  int playerOut[2];
  if (pipe2(playerOut, O_CLOEXEC) != 0 || fcntl(playerOut[0], F_SETFL, O_NONBLOCK) != 0) {
    run.problem = "pipe failed";
    return;
  }
  std::vector<std::string> playerArgs = {SIM_PATH,
                                         "--station",
                                         links,
                                         "--slots",
                                         std::to_string(kWatchSlots),
                                         "--units",
                                         std::to_string(kWatchUnits),
                                         "--image",
                                         dir + "/image.bin",
                                         "--tally",
                                         dir + "/tally.json",
                                         "--station-timeout",
                                         "600",
                                         "--pace",
                                         "57600",
                                         "--idle",
                                         "300"};
  if (scanned) {
    playerArgs.insert(playerArgs.end(), {"--scans", scans});
    // One scan for each unit: slot 3, unit 7 gives "3/7=slot3 SN-3-7". Slot and unit are both in
    // the serial, so none of the 640 repeats.
    for (int slot = 1; slot <= kWatchSlots; ++slot)
      for (int unit = 1; unit <= kWatchUnits; ++unit) {
        const std::string where = std::to_string(slot) + "/" + std::to_string(unit);
        playerArgs.insert(playerArgs.end(),
                          {"--scan", where + "=slot" + std::to_string(slot) + " SN-" +
                                         std::to_string(slot) + "-" + std::to_string(unit)});
      }
  }
  const double began = wallMs();
  const pid_t player = spawn(SIM_PATH, playerArgs, Stdio{playerOut[1], -1}, dir);
  // The loop below runs until this pipe ends, which needs the rehearsal to hold the only write
  // end.
  close(playerOut[1]);
  LineReader playerLines(playerOut[0]);

  // Each unit's appearance (the rehearsal's line as its link is made; its
  // time is taken from its tally at the end) and its first frame (when the
  // first --trace line of a frame sent on its slot after that came here).
  std::vector<int> unitOf(kWatchSlots + 1, 0);
  std::map<std::pair<int, int>, double> appeared, firstFrame;
  const double deadline = nowMs() + 900000;
  while (!playerLines.ended && nowMs() < deadline) {
    pollfd p[3] = {{playerOut[0], POLLIN, 0}, {err[0], POLLIN, 0}, {out[0], POLLIN, 0}};
    poll(p, 3, 200);
    // The rehearsal's lines are taken before the station's, so that unitOf already names a new
    // unit when the trace of its first frame is handled in the same pass.
    playerLines.drain([&](const std::string& line, double at) {
      int slot = 0, unit = 0;
      // (sscanf counts conversions: the words after the last one are checked apart.)
      if (std::sscanf(line.c_str(), "slot%d unit %d:", &slot, &unit) == 2 &&
          line.find(": present at ") != std::string::npos && slot >= 1 && slot <= kWatchSlots) {
        appeared[{slot, unit}] = at;
        unitOf[static_cast<std::size_t>(slot)] = unit;
      }
    });
    stationErr.drain([&](const std::string& line, double at) {
      int slot = 0;
      char direction = 0;
      double ms = 0;
      // Matches lines such as "slot3: 12.5 > ...", of which '>' marks a frame sent. Lines of
      // another form or direction are passed over.
      if (std::sscanf(line.c_str(), "slot%d: %lf %c", &slot, &ms, &direction) == 3 &&
          direction == '>' && slot >= 1 && slot <= kWatchSlots) {
        const int unit = unitOf[static_cast<std::size_t>(slot)];
        // emplace keeps an entry that is already there, so the later frames of the same unit do
        // not move its time.
        firstFrame.emplace(std::make_pair(slot, unit), at);
      }
    });
    // Read and thrown away, so that the station does not come to block on a full pipe in the modes
    // that are meant to be read.
    if (readOutput) stationOut.drain([](const std::string&, double) {});
  }
  int status = 0;
  rusage usage{};
  waitFor(player, nowMs() + 10000, status, usage);
  close(playerOut[0]);
  // Worked out now, because `status` and `usage` are filled again for the station below.
  const bool playerOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The count ends the station once every unit is loaded; if one was not,
  // a Ctrl-C does.
  bool ended = false;
  // Up to 100 steps of 0.1 s, about 10 s, for the station to end at its count. This wait4 also
  // fills `usage`, from which the CPU time and peak memory below are taken.
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = wait4(station, &status, WNOHANG, &usage) == station;
    if (!ended) usleep(100000);
  }
  if (!ended) {
    // `ended` stays false even if the station obeys, so that the missed count is still reported as
    // a problem.
    kill(station, SIGINT);
    waitFor(station, nowMs() + 10000, status, usage);
  }
  stationErr.drain([](const std::string&, double) {});
  close(out[0]);
  close(err[0]);
  if (scansFd >= 0) close(scansFd);
  run.wallS = (wallMs() - began) / 1000;
  run.cpuS = cpuMsOf(usage) / 1000;
  run.peakKb = usage.ru_maxrss;
  if (!playerOk) run.problem = "the rehearsal ended with status " + std::to_string(status);
  if (!ended) run.problem = "the station did not end at its count";

  // The appearances by the rehearsal's own clock: when it made each link.
  const nlohmann::json tally =
      nlohmann::json::parse(std::ifstream(dir + "/tally.json"), nullptr, false);
  if (tally.is_discarded() || !tally.contains("units")) {
    run.problem = "no tally from the rehearsal";
    return;
  }
  for (const nlohmann::json& u : tally["units"]) {
    // Skips the four letters of "slot", so "slot12" gives 12. An entry without a slot becomes 0,
    // which matches no appearance.
    const int slot = std::atoi(u.value("slot", "slot0").c_str() + 4);
    const auto at = appeared.find({slot, u.value("unit", 0)});
    // Replaces the time at which the line arrived here with the time the rehearsal noted when it
    // made the link, which leaves out the delay of the pipe and of this loop.
    if (at != appeared.end()) at->second = u.value("appeared_ms", 0.0);
  }

  std::ifstream records(dir + "/records.jsonl");
  double busy = 0, load = 0;
  for (std::string line; std::getline(records, line);) {
    const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
    // Lines that are no JSON or name no slot are not units' records, and are left out of the
    // counts.
    if (r.is_discarded() || !r.contains("slot") || !r["slot"].is_string()) continue;
    ++run.records;
    if (r.value("result", "") != "loaded") continue;
    ++run.loaded;
    const int slot = std::atoi(r["slot"].get<std::string>().c_str() + 4);
    const double start = isoMs(r.value("start", "")), end = isoMs(r.value("end", ""));
    load += end - start;
    // Its appearance: the last one of its slot before its end (the station
    // numbers units across its slots, the rehearsal by slot; the next unit
    // appears only after this one's device has ended).
    double seen = -1;
    for (const auto& [key, at] : appeared)
      if (key.first == slot && at <= end && at > seen) seen = at;
    // Example: slot 3 has appearances at 1000, 5000 and 9000 ms, and a record that ends at 8200.
    // The latest one not after the end is 5000, so the unit took 3200 ms. If none fits, the load's
    // own time is used.
    busy += seen > 0 ? end - seen : end - start;
  }
  if (run.loaded > 0) {
    run.busyMs = busy / run.loaded;
    run.loadMs = load / run.loaded;
  }
  for (const auto& [key, at] : appeared) {
    // Matched by slot and unit. The difference compares this process's system clock with the
    // rehearsal's, both on the same machine.
    const auto f = firstFrame.find(key);
    run.firstFrameMs.push_back(f == firstFrame.end() ? 1e9 : f->second - at);
  }
  if (run.problem.empty() && run.loaded != kWatchSlots * kWatchUnits)
    run.problem = std::to_string(run.loaded) + " of " + std::to_string(kWatchSlots * kWatchUnits) +
                  " units loaded";

  if (mode != WatchMode::Read) {
    // The folder stays when there was a problem, with its records and tally to look into.
    if (run.problem.empty()) std::filesystem::remove_all(dir);
    return;
  }
  // Every slot empty: what the station costs while it only watches.
  const std::string empty = dir + "/empty";
  std::filesystem::create_directories(empty);
  // Watches a folder in which no link is ever made, so no slot gets a unit.
  const pid_t idle = spawn(BASELOADER_PATH, watchArgs(empty, kWatchSlots), Stdio{}, dir);
  // idleCpuMs stays at -1 then, and main() counts the idle goal as missed.
  if (idle < 0) return;
  // One second for the start-up, which is not to count as the cost of watching.
  usleep(1000000);
  clockid_t clock{};
  const bool haveClock = clock_getcpuclockid(idle, &clock) == 0;
  // Sampled in two ways: kernel ticks are coarse and can show 0 for a small cost, while the CPU
  // clock resolves fractions of a millisecond. The goal is judged by the clock; the ticks are
  // printed beside it.
  const long ticksBefore = procCpuTicks(idle);
  const double cpuBefore = haveClock ? cpuMsOf(clock) : -1;
  usleep(static_cast<useconds_t>(kWatchIdleSeconds * 1e6));
  const long ticksAfter = procCpuTicks(idle);
  const double cpuAfter = haveClock ? cpuMsOf(clock) : -1;
  if (ticksBefore >= 0 && ticksAfter >= 0) run.idleTicks = ticksAfter - ticksBefore;
  if (cpuBefore >= 0 && cpuAfter >= 0) run.idleCpuMs = cpuAfter - cpuBefore;
  kill(idle, SIGINT);
  waitFor(idle, nowMs() + 10000, status, usage);
  if (run.problem.empty()) std::filesystem::remove_all(dir);
}

double median(std::vector<double> v) {
  // `v` is the function's own copy, so sorting does not disturb the caller's order. {5, 1, 3}
  // gives 3, and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Row {
  // main() fills these first fields by position, as in {100, true, 5, {}}, so their order must
  // stay; measure() fills the rest.
  int blocks;
  bool fast;
  int runs;
  std::vector<Run> results;
  double msPerBlock = 0;
  double cpuMsPerBlock = 0;
  double maxCpuShare = 0;
  int intact = 0;
  // The expected time of a block. A --fast median of 67 ms gives a ratio() of 67 / 63.9 = 1.05 and
  // 17 ms beyond the pauses.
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
    // The whole run's time over its blocks, so the start-up weighs fully on a 1-block image and
    // hardly at all on 500 blocks.
    perBlock.push_back(r.wallMs / row.blocks);
    cpuPerBlock.push_back(r.cpuMs / row.blocks);
    // The highest share of the runs, not their median, since the goal is for every transfer. A run
    // without a measured transfer counts as 1.0 and so misses it.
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
  // The program's name stands in parentheses and may itself hold spaces or ')', so the fields are
  // counted from the last one. A process that is gone gives an empty text and -1.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> v;
  for (std::string w; fields >> w;) v.push_back(w);
  // From field 3 (state) on: utime is field 14, stime field 15.
  if (v.size() < 13) return -1;
  // v[0] is field 3, so field 14 is v[11] and field 15 is v[12].
  return std::atol(v[11].c_str()) + std::atol(v[12].c_str());
}

struct KeyWaitResult {
  bool ok = false;
  // -1 until it is sampled, so that a measurement that broke off early is not taken for a wait
  // without any CPU use.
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
  // O_NOCTTY keeps the terminal from becoming the benchmark's own. The other side can be opened
  // only after grantpt and unlockpt, so both come before the loader starts.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    result.problem = "no pseudo-terminal for the console";
    return result;
  }
  // Copied at once, since ptsname returns a buffer that a later call may overwrite. The string
  // must outlive spawn(), which takes only a pointer.
  const std::string console = ptsname(master);
  // No --no-wait here, unlike in the other loads: the wait for the key is what is measured.
  const pid_t pid = spawn(BASELOADER_PATH, {BASELOADER_PATH, "--fast", sim.path()},
                          Stdio{-1, -1, console.c_str()}, dir);
  std::string seen;
  int status = 0;
  rusage usage{};
  // Also empties the terminal while the load runs, so the loader's output does not stall it before
  // the prompt.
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
  // Asked before the key is typed: 0 means that the loader still runs. If it has already ended,
  // this call reaps it, and the waitFor() below is skipped.
  int stillWaiting = waitpid(pid, &status, WNOHANG);
  const char key = 'x';
  if (write(master, &key, 1) != 1) result.problem = "cannot type the key";
  const bool ended = stillWaiting == 0 && waitFor(pid, nowMs() + 5000, status, usage);
  close(master);
  // The earliest cause is tested first, since a loader that ended too soon would fail the later
  // tests as well.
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
  // Runs the program through a shell and reads a single line from it. `ok` stays false if no line
  // comes, the program fails or the two numbers are missing.
  std::FILE* p = popen(SILENT_PATH, "r");
  if (p == nullptr) return r;
  char buf[512] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  const int status = pclose(p);
  if (!got || status != 0) return r;
  const std::string text = buf;
  if (std::sscanf(buf, "simulated_s=%lf real_ms=%lf", &r.simulatedS, &r.realMs) != 2) return r;
  const auto at = text.find("line=");
  // The rest of the line after "line=", without its newline: "... line=Write code:2, try=100"
  // gives "Write code:2, try=100".
  if (at != std::string::npos) r.line = text.substr(at + 5, text.find('\n') - at - 5);
  r.ok = true;
  return r;
}

const char* verdict(bool holds) { return holds ? "holds" : "MISSED"; }

}  // namespace

int main() {
  // A write to a pipe without a reader then returns an error and does not end the benchmark. An
  // ignored signal stays ignored across execv, so the started programs begin with it ignored too.
  std::signal(SIGPIPE, SIG_IGN);
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, which is why the string is not const.
  std::string scratch = std::string(tmp != nullptr ? tmp : "/tmp") + "/baseloader-bench.XXXXXX";
  if (mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }

  std::printf("baseloader against baseloader-sim --pace 57600 (wire time %.1f ms a block)\n",
              kWireMs);
  std::fflush(stdout);
  // BENCH_ONLY_WATCH=1: only the station's table.
  const bool onlyWatch = std::getenv("BENCH_ONLY_WATCH") != nullptr;
  // Blocks, --fast, runs. The 500-block row feeds the goal in seconds below; without it
  // fiveHundredS stays 0 and that goal is missed.
  std::vector<Row> rows = {{1, true, 5, {}},  {10, true, 5, {}}, {100, true, 5, {}},
                           {1, false, 3, {}}, {3, false, 3, {}}, {500, true, 1, {}}};
  if (onlyWatch) rows.clear();
  for (Row& row : rows) {
    std::printf("measuring %d blocks, %s, %d run%s...\n", row.blocks,
                row.fast ? "--fast" : "default", row.runs, row.runs == 1 ? "" : "s");
    std::fflush(stdout);
    measure(row, scratch);
  }
  // Several ports: 500 blocks each, --fast; BENCH_STATION_BLOCKS shortens it.
  const char* blocksEnv = std::getenv("BENCH_STATION_BLOCKS");
  // atoi gives 0 for a text that is no number, and max raises that to 1, the smallest image
  // makeInputs() can build.
  const int stationBlocks = blocksEnv != nullptr ? std::max(1, std::atoi(blocksEnv)) : 500;
  std::vector<StationRun> station;
  // 1 must stay the first entry: the table takes station.front() as the single-port run that the
  // others are compared with.
  for (int ports : onlyWatch ? std::vector<int>{} : std::vector<int>{1, 4, 16, 64}) {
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
  std::printf(
      "measuring a station: %d slots x %d units of %d blocks, --fast, then %d empty slots for "
      "%.0f s...\n",
      kWatchSlots, kWatchUnits, kWatchBlocks, kWatchSlots, kWatchIdleSeconds);
  std::fflush(stdout);
  WatchRun watch;
  measureWatch(scratch, watch);
  std::printf("measuring the same station with its standard output never read...\n");
  std::fflush(stdout);
  // The unread and scanned runs are judged against the plain run above, so the three must keep the
  // same slots, units and blocks.
  WatchRun unread;
  measureWatch(scratch, unread, WatchMode::Unread);
  std::printf(
      "measuring the same station with --next scan, each serial typed as its unit appears, "
      "and --before-unit true...\n");
  std::fflush(stdout);
  WatchRun scannedRun;
  measureWatch(scratch, scannedRun, WatchMode::Scanned);
  const int watchUnits = kWatchSlots * kWatchUnits;
  // Sorted so that the last entry is the slowest. With no entries, median and maximum become 1e9
  // and miss their goals.
  std::vector<double> frames = watch.firstFrameMs;
  std::sort(frames.begin(), frames.end());
  const double frameMedian = frames.empty() ? 1e9 : median(frames);
  const double frameMax = frames.empty() ? 1e9 : frames.back();
  // 15 ms of CPU in the 30 s sample is 0.0005, printed as 0.05%. Without a sample the share counts
  // as a whole core.
  const double idleShare = watch.idleCpuMs >= 0 ? watch.idleCpuMs / (kWatchIdleSeconds * 1000) : 1;
  std::printf("\nstation (--watch) on baseloader-sim --station, devices paced at 57600:\n");
  if (!watch.problem.empty()) std::printf("  problem: %s\n", watch.problem.c_str());
  std::printf(
      "  %d slots x %d units of %d blocks: %d loaded, %d records, %.1f s in all (the\n"
      "    rehearsal's gaps and each device's start and hang-up included)\n",
      kWatchSlots, kWatchUnits, kWatchBlocks, watch.loaded, watch.records, watch.wallS);
  std::printf("  a single unit, as a single-port run (start to exit, median of 5): %.0f ms\n",
              watch.singleMs);
  std::printf(
      "  a unit at the station, its port's appearance to its record's end: %.0f ms\n"
      "    (its load, the record's start to end: %.0f ms), means of %d units\n",
      watch.busyMs, watch.loadMs, watch.loaded);
  if (watch.busyMs > 0 && watch.singleMs > 0)
    std::printf(
        "  units per hour: %.0f at the station (each slot's units back to back) against\n"
        "    %.0f for 64 x a single unit's time: overhead %+.1f%%\n",
        kWatchSlots * 3600000.0 / watch.busyMs, kWatchSlots * 3600000.0 / watch.singleMs,
        watch.overhead() * 100);
  std::printf(
      "  port's appearance to its load's first frame: median %.0f ms, at most %.0f ms "
      "(%zu units)\n",
      frameMedian, frameMax, frames.size());
  std::printf("  loader CPU %.2f s, peak memory %.1f MB (ru_maxrss)\n", watch.cpuS,
              static_cast<double>(watch.peakKb) / 1024);
  if (!unread.problem.empty()) std::printf("  unread: problem: %s\n", unread.problem.c_str());
  // Relative to the plain run: 97 units an hour against 100 is -3%. -1 stands in when the plain
  // run gave no rate.
  const double unreadShare =
      watch.unitsPerHour() > 0 ? unread.unitsPerHour() / watch.unitsPerHour() - 1 : -1;
  std::printf(
      "  standard output never read (its pipe full): %d loaded, %.0f units per hour against\n"
      "    %.0f read: %+.1f%%\n",
      unread.loaded, unread.unitsPerHour(), watch.unitsPerHour(), unreadShare * 100);
  if (!scannedRun.problem.empty())
    std::printf("  scanned: problem: %s\n", scannedRun.problem.c_str());
  const double scannedShare =
      watch.unitsPerHour() > 0 ? scannedRun.unitsPerHour() / watch.unitsPerHour() - 1 : -1;
  std::printf(
      "  --next scan (serials on standard input) and --before-unit true: %d loaded, %.0f\n"
      "    units per hour against %.0f plain: %+.1f%% (a unit %.0f ms, its load %.0f ms)\n",
      scannedRun.loaded, scannedRun.unitsPerHour(), watch.unitsPerHour(), scannedShare * 100,
      scannedRun.busyMs, scannedRun.loadMs);
  std::printf("  %d empty slots for %.0f s: %.3f ms of CPU (%.4f%% of one core; %ld ticks)\n",
              kWatchSlots, kWatchIdleSeconds, watch.idleCpuMs, idleShare * 100, watch.idleTicks);
  // The precondition of the timing goals: all 640 units loaded and each with an entry for its
  // first frame. Otherwise a mean over the few units that did load could look good.
  const bool watchAll = watch.problem.empty() && watch.loaded == watchUnits &&
                        static_cast<int>(frames.size()) == watchUnits;
  // watchAll is needed here: with no unit loaded busyMs is 0, and overhead() would give -1, below
  // the limit.
  const bool watchOverheadHolds = watchAll && watch.overhead() <= kWatchOverheadGoal;
  const bool watchFrameHolds = watchAll && frameMedian <= kWatchFirstFrameMedianGoalMs &&
                               frameMax <= kWatchFirstFrameMaxGoalMs;
  const bool watchIdleHolds = watch.idleCpuMs >= 0 && idleShare < kWatchIdleCpuGoal;
  const bool watchMemoryHolds =
      watch.peakKb > 0 && static_cast<double>(watch.peakKb) / 1024 < kWatchPeakGoalMb;
  // One-sided: more units an hour than the plain run is no miss. The scanned goal below limits the
  // difference in both directions.
  const bool watchUnreadHolds = watchAll && unread.problem.empty() && unread.loaded == watchUnits &&
                                unreadShare >= -kWatchUnreadGoal;
  const bool watchScannedHolds = watchAll && scannedRun.problem.empty() &&
                                 scannedRun.loaded == watchUnits &&
                                 std::abs(scannedShare) <= kWatchScannedGoal;
  // Has to return before the tables: with BENCH_ONLY_WATCH no ports were measured, and
  // station.front() further down needs at least one entry.
  if (onlyWatch) {
    std::printf("\nGoals:\n");
    std::printf("  station: overhead at most %.0f%% against 64 single units:  %s\n",
                kWatchOverheadGoal * 100, verdict(watchOverheadHolds));
    std::printf("  station: first frame median <= %.0f ms, never > %.0f ms: %s\n",
                kWatchFirstFrameMedianGoalMs, kWatchFirstFrameMaxGoalMs, verdict(watchFrameHolds));
    std::printf("  station: 64 empty slots under %.1f%% of one core:          %s\n",
                kWatchIdleCpuGoal * 100, verdict(watchIdleHolds));
    std::printf("  station: peak memory under %.0f MB:                        %s\n",
                kWatchPeakGoalMb, verdict(watchMemoryHolds));
    std::printf("  station: output never read, units/h at most %.0f%% fewer:    %s\n",
                kWatchUnreadGoal * 100, verdict(watchUnreadHolds));
    std::printf("  station: scans and a gate, units/h within %.0f%% of plain:  %s\n",
                kWatchScannedGoal * 100, verdict(watchScannedHolds));
    const bool all = watchOverheadHolds && watchFrameHolds && watchIdleHolds && watchMemoryHolds &&
                     watchUnreadHolds && watchScannedHolds;
    if (all) std::filesystem::remove_all(scratch);
    return all ? 0 : 1;
  }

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
    // The flags gather over all rows, so one row that misses is enough to miss the goal.
    allIntact = allIntact && row.intact == row.runs;
    (row.fast ? fastHolds : defaultHolds) &= row.ratio() <= row.goal();
    cpuHolds = cpuHolds && row.maxCpuShare < kCpuShareGoal;
    // Back from ms a block to the seconds of the whole run: 66 ms x 500 / 1000 = 33 s.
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
    // 6400 ms of CPU in 32000 ms on 64 ports is 0.2 / 64 = 0.0031, printed as 0.313%. A run
    // without a wall time counts as 1 and misses the goal.
    const double perPort = r.wallMs > 0 ? r.cpuMs / r.wallMs / r.ports : 1;
    const double peakMb = static_cast<double>(r.peakKb) / 1024;
    std::printf("%6d %10.1f %14.3f %13.2f %13.3f %10.1f %4d/%d\n", r.ports, r.wallMs / 1000, ratio,
                r.cpuMs / 1000, perPort * 100, peakMb, r.intact, r.ports);
    // Time is judged at 16 and 64 ports and memory at 64. The other rows are there for comparison,
    // but the CPU and intact checks below apply to each of them.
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

  // Above 0 as well, because 0 means that the 500-block row gave no time.
  const bool fiveHundredHolds = fiveHundredS > 0 && fiveHundredS < kFiveHundredGoalS;
  // Strictly no tick, so the goal allows only what stays below the kernel's counting step; the CPU
  // clock's figure is printed for the finer view.
  const bool keyHolds = key.ok && key.ticks == 0;
  // The model comes to about 1025.3 s: 100 tries of 10252.7 ms. The loader may differ from it by
  // 1%, about 10 s, and its last message must match to the letter.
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
  std::printf("  station: overhead at most %.0f%% against 64 single units:  %s\n",
              kWatchOverheadGoal * 100, verdict(watchOverheadHolds));
  std::printf("  station: first frame median <= %.0f ms, never > %.0f ms: %s\n",
              kWatchFirstFrameMedianGoalMs, kWatchFirstFrameMaxGoalMs, verdict(watchFrameHolds));
  std::printf("  station: 64 empty slots under %.1f%% of one core:          %s\n",
              kWatchIdleCpuGoal * 100, verdict(watchIdleHolds));
  std::printf("  station: peak memory under %.0f MB:                        %s\n", kWatchPeakGoalMb,
              verdict(watchMemoryHolds));
  std::printf("  station: output never read, units/h at most %.0f%% fewer:    %s\n",
              kWatchUnreadGoal * 100, verdict(watchUnreadHolds));
  std::printf("  station: scans and a gate, units/h within %.0f%% of plain:  %s\n",
              kWatchScannedGoal * 100, verdict(watchScannedHolds));
  std::printf("  image intact in every run:                              %s\n", verdict(allIntact));

  const bool all = fastHolds && fiveHundredHolds && defaultHolds && cpuHolds && keyHolds &&
                   silentHolds && stationTimeHolds && stationCpuHolds && stationMemoryHolds &&
                   watchOverheadHolds && watchFrameHolds && watchIdleHolds && watchMemoryHolds &&
                   watchUnreadHolds && watchScannedHolds && allIntact;
  // The scratch folder goes only when all goals hold. After a miss it stays, with the folders of
  // the failed runs in it.
  if (all) std::filesystem::remove_all(scratch);
  return all ? 0 : 1;
}
