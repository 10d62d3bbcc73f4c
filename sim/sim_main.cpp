// baseloader-sim: plays the device on the master side of a new
// pseudo-terminal, so baseloader can be run on the slave side without hardware.
//
// How a run ends (the first of these):
// - the loader closes the line: the simulator lets go of its own slave fd as
//   soon as the first bytes arrive (the loader has the line open by then), so
//   the loader's close is the slave's last and the master sees a hang-up;
// - the transfer is over (block 0 accepted with the reply delivered intact, a
//   block refused, a reply the loader cannot go on from, or --blocks N held)
//   and the line has then been quiet for --idle ms: for a loader that keeps
//   the line open, or a layer that holds it for the loader (Wine's server);
// - --hangup-after K: the simulator itself hangs up;
// - --timeout SEC passed (exit 2), or SIGINT / SIGTERM.
// Then it writes --out and prints its summary line.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/usage.h"
#include "sim/device.h"
#include "sim/sim_core.h"
#include "sim/station_player.h"

#ifndef BASELOADER_VERSION
#define BASELOADER_VERSION "1.0.0"
#endif

namespace {

volatile std::sig_atomic_t gStopSignal = 0;
volatile pid_t gChild = -1;

void onStop(int sig) { gStopSignal = sig; }
void forwardStop(int sig) {
  if (gChild > 0) kill(gChild, sig);
}

std::uint64_t nowUs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void fail(const char* what) {
  std::fprintf(stderr, "baseloader-sim: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// A controlling terminal needs a session of our own, which a process group
// leader (as a shell makes each job) cannot start. Then a child carries on and
// this process only waits for it, passing stop requests on.
void startSession() {
  if (setsid() >= 0) return;
  const pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    if (setsid() < 0) fail("setsid");
    return;
  }
  gChild = child;
  struct sigaction sa {};
  sa.sa_handler = forwardStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  // No fwrite of an empty image: its data() may be null, which fwrite must not get.
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

class Simulator {
 public:
  explicit Simulator(const sim::Options& o) : options_(o), device_(o) {}

  int run();

 private:
  void openLine();
  void holdLine();
  void log(const std::string& text) const;
  void handleEvents(std::vector<sim::FrameReader::Event>& events);
  void schedule(const sim::Response& response);
  bool flushDue();
  bool flood();
  void hangUp();

  sim::Options options_;
  sim::Device device_;
  sim::FrameReader reader_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  int runsLeft_ = 1;
  std::uint64_t startUs_ = 0;
  std::uint64_t lineFreeUs_ = 0;
  std::uint64_t lastFrameMs_ = 0;
  bool over_ = false;
  bool hungUp_ = false;
  bool flooding_ = false;
  std::size_t floodSent_ = 0;
  std::uint64_t hangUpAtUs_ = UINT64_MAX;
  std::multimap<std::uint64_t, std::vector<std::uint8_t>> pending_;  // due time (us) -> bytes
};

void Simulator::openLine() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) fail("posix_openpt");
  if (grantpt(master_) != 0) fail("grantpt");
  if (unlockpt(master_) != 0) fail("unlockpt");
  const char* name = ptsname(master_);
  if (name == nullptr) fail("ptsname");
  path_ = name;
  runsLeft_ = options_.runs;
  holdLine();
  if (options_.ctty && ioctl(slave_, TIOCSCTTY, 0) != 0) fail("TIOCSCTTY");

  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  std::printf("%s\n", path_.c_str());
  std::fflush(stdout);
}

// Raw at once and held open by us, so the settings stay until the loader
// has the line, and no byte is ever taken as an interrupt character.
void Simulator::holdLine() {
  slave_ = open(path_.c_str(), O_RDWR | O_CLOEXEC | (options_.ctty ? 0 : O_NOCTTY));
  if (slave_ < 0) fail("open slave");
  termios t{};
  if (tcgetattr(slave_, &t) != 0) fail("tcgetattr");
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&t, B57600);
  cfsetospeed(&t, B57600);
  if (tcsetattr(slave_, TCSANOW, &t) != 0) fail("tcsetattr");
}

void Simulator::log(const std::string& text) const {
  if (!options_.verbose) return;
  std::fprintf(stderr, "sim %7.3f: %s\n", static_cast<double>(nowUs() - startUs_) / 1e6,
               text.c_str());
}

void Simulator::schedule(const sim::Response& response) {
  const std::uint64_t base = nowUs();
  const std::uint64_t byteUs = options_.pace > 0 ? 10000000 / options_.pace : 0;
  for (const auto& chunk : response.chunks) {
    std::uint64_t due = base + static_cast<std::uint64_t>(chunk.delayMs) * 1000;
    if (byteUs == 0) {
      pending_.emplace(due, chunk.bytes);
      continue;
    }
    // One byte after the other, each when the line is free again.
    for (std::uint8_t b : chunk.bytes) {
      due = std::max(due, lineFreeUs_);
      pending_.emplace(due, std::vector<std::uint8_t>{b});
      lineFreeUs_ = due + byteUs;
    }
  }
}

void Simulator::handleEvents(std::vector<sim::FrameReader::Event>& events) {
  for (auto& e : events) {
    if (hungUp_) break;
    lastFrameMs_ = nowUs() / 1000;
    if (!e.valid) {
      device_.noteRejected();
      log("rejected: " + e.reason);
      continue;
    }
    const sim::Response response = device_.handle(e.request);
    log(response.note);
    if (response.hangUp) {
      hangUp();
      break;
    }
    if (e.request.length == 73 && e.request.command == 0x18) over_ = response.endsTransfer;
    flooding_ = response.flood;
    if (response.hangUpAfterMs >= 0)
      hangUpAtUs_ = nowUs() + static_cast<std::uint64_t>(response.hangUpAfterMs) * 1000;
    schedule(response);
  }
  events.clear();
}

void Simulator::hangUp() {
  // A station rehearsal's unit: its link goes first, while its line still is.
  if (const char* link = std::getenv(sim::kUnitLinkVariable); link != nullptr && !hungUp_)
    unlink(link);
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
  slave_ = master_ = -1;
  pending_.clear();
  hungUp_ = true;
}

// Writes what is due. False once the loader's side is gone.
bool Simulator::flushDue() {
  while (!pending_.empty() && pending_.begin()->first <= nowUs()) {
    auto& bytes = pending_.begin()->second;
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      return errno == EAGAIN || errno == EINTR;
    }
    bytes.erase(bytes.begin(), bytes.begin() + n);
    if (!bytes.empty()) return true;
    pending_.erase(pending_.begin());
  }
  return true;
}

// Fills the line as far as it takes bytes now. False once the loader's side is gone.
bool Simulator::flood() {
  std::uint8_t chunk[256];
  while (true) {
    for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = sim::floodByte(floodSent_ + i);
    const ssize_t n = write(master_, chunk, sizeof chunk);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    floodSent_ += static_cast<std::size_t>(n);
  }
}

int Simulator::run() {
  startUs_ = nowUs();
  // Before the line's path is printed: whoever reads it may stop us at once.
  sigset_t stops, original;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &original);
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  openLine();

  const std::uint64_t endUs = options_.timeoutSec > 0
                                  ? startUs_ + static_cast<std::uint64_t>(options_.timeoutSec * 1e6)
                                  : UINT64_MAX;
  std::vector<sim::FrameReader::Event> events;
  std::string why;
  int code = 0;
  while (true) {
    const std::uint64_t now = nowUs();
    if (gStopSignal != 0) {
      why = "stopped by signal " + std::to_string(gStopSignal);
      break;
    }
    if (now >= endUs) {
      why = "timeout";
      code = 2;
      break;
    }
    if (!hungUp_ && now >= hangUpAtUs_ && pending_.empty()) {
      log("hang-up");
      hangUp();
    }
    if (hungUp_) {
      why = "hung up the line";
      break;
    }
    if (over_ && pending_.empty() &&
        now / 1000 >= lastFrameMs_ + static_cast<std::uint64_t>(options_.idleMs)) {
      why = "transfer over, line idle";
      break;
    }

    std::uint64_t wakeUs = endUs;
    if (!pending_.empty()) wakeUs = std::min(wakeUs, pending_.begin()->first);
    if (auto d = reader_.nextDeadline()) wakeUs = std::min(wakeUs, *d * 1000 + 1000);
    if (over_) wakeUs = std::min(wakeUs, (lastFrameMs_ + options_.idleMs) * 1000 + 1000);
    wakeUs = std::min(wakeUs, hangUpAtUs_);
    const std::uint64_t waitUs = wakeUs > now ? wakeUs - now : 0;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(waitUs / 1000000);
    ts.tv_nsec = static_cast<long>(waitUs % 1000000) * 1000;
    // While flooding, wake as soon as the line takes more.
    pollfd pfd{master_, static_cast<short>(POLLIN | (flooding_ ? POLLOUT : 0)), 0};
    const int ready = ppoll(&pfd, 1, wakeUs == UINT64_MAX ? nullptr : &ts, &original);
    if (ready < 0 && errno != EINTR) fail("ppoll");

    bool gone = false;
    if (ready > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
      std::uint8_t buf[4096];
      while (true) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
          if (slave_ >= 0) {
            close(slave_);  // the loader holds the line now; its close will show
            slave_ = -1;
          }
          reader_.feed(buf, static_cast<std::size_t>(n), nowUs() / 1000, events);
          handleEvents(events);
          if (hungUp_) break;
          continue;
        }
        if (n < 0 && errno == EAGAIN) break;
        if (n < 0 && errno == EINTR) continue;
        gone = slave_ < 0;  // EIO: no slave fd left open
        break;
      }
    }
    if (hungUp_) continue;
    reader_.tick(nowUs() / 1000, events);
    handleEvents(events);
    if (hungUp_) continue;
    if (!flushDue()) gone = slave_ < 0;
    if (flooding_ && !flood()) gone = slave_ < 0;
    if (gone && --runsLeft_ > 0) {
      // The next loader run gets the line as the first one found it.
      log("the loader closed the line; waiting for the next run");
      holdLine();
      pending_.clear();
      reader_ = sim::FrameReader{};
      over_ = flooding_ = false;
      continue;
    }
    if (gone) {
      why = "the loader closed the line";
      break;
    }
    if (ready > 0 && (pfd.revents & POLLHUP) && slave_ >= 0) {
      // Cannot happen while we hold the slave; never spin on it.
      usleep(1000);
    }
  }
  log(why);
  if (!hungUp_) hangUp();

  if (!options_.out.empty() && !writeFile(options_.out, device_.image(options_.size))) {
    std::fprintf(stderr, "baseloader-sim: cannot write %s: %s\n", options_.out.c_str(),
                 std::strerror(errno));
    code = 1;
  }
  std::printf("%s\n", device_.summary().c_str());
  std::fflush(stdout);
  return code;
}

// Each unit's device is this program once more.
int stationMain(int argc, char** argv) {
  sim::StationOptions options;
  std::string error;
  if (!sim::parseStationOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "baseloader-sim: %s\n%s", error.c_str(), sim::stationUsageText());
    return 64;
  }
  if (options.help) {
    std::fputs(sim::stationUsageText(), stdout);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return sim::runStation(options, n > 0 ? std::string(self, static_cast<std::size_t>(n)) : argv[0]);
}

}  // namespace

int main(int argc, char** argv) {
  if (sim::isStationCommand(argc, argv)) return stationMain(argc, argv);
  sim::Options options;
  std::string error;
  if (!sim::parseOptions(argc, argv, options, error)) {
    usage::printError("baseloader-sim", error);
    return 64;
  }
  if (options.help) {
    std::fputs(sim::usageText(), stdout);
    return 0;
  }
  if (options.version) {
    std::puts("baseloader-sim " BASELOADER_VERSION);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  if (options.ctty) {
    startSession();
    std::signal(SIGHUP, SIG_IGN);  // our own hang-up of the line would reach us too
  }
  Simulator simulator(options);
  return simulator.run();
}
