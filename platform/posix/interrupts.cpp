// Interrupt requests (SIGINT, SIGTERM) counted, a load's stop, and the
// pauses and clock.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>

#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace platform {
namespace posix {
namespace {

// Counted by the signal handler, on whatever thread it runs: a second Ctrl-C
// that lands while the first is being looked at is never lost.
std::atomic<int> gInterrupts{0};
std::atomic<int> gEnding{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free count");
// The wake pipe makes a poll that watches signals see one at once, even when
// it lands between the check and the poll.
volatile std::sig_atomic_t gWakeFd = -1;
int gWakeReadFd = -1;

volatile std::sig_atomic_t gStopRequest = 0;
volatile std::sig_atomic_t gContinued = 0;

void wake() {
  const int fd = gWakeFd;
  if (fd >= 0) {
    const char byte = 0;
    // A full pipe already holds a wake.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
}

extern "C" void onInterrupt(int signalNumber) {
  const int savedErrno = errno;
  if (signalNumber == SIGINT) {
    gInterrupts.fetch_add(1);
  } else {
    int none = 0;
    gEnding.compare_exchange_strong(none, signalNumber);
  }
  wake();
  errno = savedErrno;
}

extern "C" void onStopOrContinue(int signalNumber) {
  const int savedErrno = errno;
  if (signalNumber == SIGTSTP) gStopRequest = 1;
  if (signalNumber == SIGCONT) gContinued = 1;
  wake();
  errno = savedErrno;
}

bool signalled() { return gInterrupts.load() != 0 || gEnding.load() != 0; }

void drainWakes() {
  char bytes[16];
  while (::read(gWakeReadFd, bytes, sizeof bytes) > 0) {
  }
}

bool nonBlockingPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  return true;
}

}  // namespace

void catchStops(bool on) {
  struct sigaction sa {};
  sa.sa_handler = on ? onStopOrContinue : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(SIGTSTP, &sa, nullptr);
  ::sigaction(SIGCONT, &sa, nullptr);
  if (!on) {
    gStopRequest = 0;
    gContinued = 0;
  }
}

bool takeStopRequest() {
  const bool requested = gStopRequest != 0;
  gStopRequest = 0;
  return requested;
}

bool takeContinued() {
  const bool continued = gContinued != 0;
  gContinued = 0;
  return continued;
}

Wait pollWithWake(int fd, short events, int timeoutMs, short& revents, const Stop* stop,
                  SignalCut signals) {
  revents = 0;
  const auto cut = [&] {
    return (stop != nullptr && stop->requested() != 0) ||
           (signals == SignalCut::Pending && signalled());
  };
  if (cut()) return Wait::Interrupted;
  pollfd fds[3] = {{fd, events, 0}, {-1, 0, 0}, {-1, 0, 0}};
  if (signals != SignalCut::None) fds[1] = {gWakeReadFd, POLLIN, 0};
  if (stop != nullptr) fds[2] = {static_cast<int>(stop->wakeHandle()), POLLIN, 0};
  const int r = ::poll(fds, 3, timeoutMs);
  if (cut()) return Wait::Interrupted;
  // A stop's own wake is never read: it stays requested.
  if (fds[1].fd >= 0 && (fds[1].revents & POLLIN) != 0) {
    // A signal this wait does not end at, a stop or a continue: used up here,
    // by the one thread that waits on them.
    drainWakes();
    if (fds[0].revents == 0) return Wait::Nothing;
  }
  if (r < 0) return errno == EINTR || errno == EAGAIN ? Wait::Nothing : Wait::Error;
  if (r == 0 || fds[0].revents == 0) return Wait::Nothing;
  revents = fds[0].revents;
  return Wait::Ready;
}

int msUntil(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace posix

using posix::Clock;
using posix::gEnding;
using posix::gInterrupts;
using posix::gWakeFd;
using posix::gWakeReadFd;
using posix::msUntil;
using posix::nonBlockingPipe;
using posix::onInterrupt;
using posix::pollWithWake;
using posix::SignalCut;
using posix::Wait;

Stop::Stop(bool bySignals) : bySignals_(bySignals) {
  // Without a pipe (no descriptor left) a wait sees the request only as it ends.
  int fds[2];
  if (nonBlockingPipe(fds)) {
    wake_ = fds[0];
    wakeWrite_ = fds[1];
  }
}

Stop::~Stop() {
  for (const Handle fd : {wake_, wakeWrite_})
    if (fd >= 0) ::close(static_cast<int>(fd));
}

void Stop::request(int signal) {
  int none = 0;
  if (!signal_.compare_exchange_strong(none, signal) || wakeWrite_ < 0) return;
  const char byte = 0;
  // One byte is all a wake needs; the pipe is new and empty.
  [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(wakeWrite_), &byte, 1);
}

void PosixPlatform::sleepMs(std::uint32_t ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (int left = msUntil(until); left > 0; left = msUntil(until)) ::poll(nullptr, 0, left);
}

void PosixPlatform::pauseMs(std::uint32_t ms, const Stop* stop) {
  const SignalCut signals =
      stop != nullptr && stop->bySignals() ? SignalCut::Pending : SignalCut::None;
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (int left = msUntil(until); left > 0; left = msUntil(until)) {
    short revents = 0;
    if (pollWithWake(-1, 0, left, revents, stop, signals) == Wait::Interrupted) return;
  }
}

std::uint64_t PosixPlatform::nowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

void PosixPlatform::catchInterrupts() {
  if (gWakeReadFd < 0) {
    int fds[2];
    if (nonBlockingPipe(fds)) {
      gWakeReadFd = fds[0];
      gWakeFd = fds[1];
    }
  }
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking call must come back to us
  // A hang-up or a quit ends the run the same way: port closed, terminal restored.
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    ::sigaction(signalNumber, &sa, nullptr);
}

SignalCount PosixPlatform::signalCount() const { return {gInterrupts.load(), gEnding.load()}; }

void PosixPlatform::waitForSignal(std::uint32_t ms) {
  short revents = 0;
  pollWithWake(-1, 0, static_cast<int>(ms), revents, nullptr, SignalCut::New);
}

}  // namespace platform
