// Interrupt requests (SIGINT, SIGTERM) and the pauses and clock they cut short.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace platform {
namespace posix {
namespace {

// Set by the signal handler; the wake pipe makes every poll see it at once,
// even when the signal lands between the check and the poll.
volatile std::sig_atomic_t gInterrupt = 0;
volatile std::sig_atomic_t gWakeFd = -1;
int gWakeReadFd = -1;

volatile std::sig_atomic_t gStopRequest = 0;
volatile std::sig_atomic_t gContinued = 0;

void wake() {
  const int fd = gWakeFd;
  if (fd >= 0) {
    const char byte = 0;
    const ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
}

extern "C" void onInterrupt(int signalNumber) {
  const int savedErrno = errno;
  gInterrupt = signalNumber;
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

Wait pollWithWake(int fd, short events, int timeoutMs, short& revents) {
  revents = 0;
  if (gInterrupt != 0) return Wait::Interrupted;
  pollfd fds[2] = {{fd, events, 0}, {gWakeReadFd, POLLIN, 0}};
  const int r = ::poll(fds, gWakeReadFd >= 0 ? 2 : 1, timeoutMs);
  if (gInterrupt != 0) return Wait::Interrupted;
  if (gWakeReadFd >= 0 && (fds[1].revents & POLLIN) != 0) {
    // A stop or continue woke us, not an interrupt: the wake is used up.
    char bytes[16];
    while (::read(gWakeReadFd, bytes, sizeof bytes) > 0) {
    }
    if (gInterrupt != 0) return Wait::Interrupted;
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
using posix::gInterrupt;
using posix::gWakeFd;
using posix::gWakeReadFd;
using posix::msUntil;
using posix::onInterrupt;
using posix::pollWithWake;
using posix::Wait;

void PosixPlatform::sleepMs(std::uint32_t ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    const int timeoutMs = msUntil(until);
    if (timeoutMs == 0) return;
    short revents = 0;
    if (pollWithWake(-1, 0, timeoutMs, revents) == Wait::Interrupted) return;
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
    if (::pipe(fds) == 0) {
      for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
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

int PosixPlatform::interruptRequest() const { return gInterrupt; }

void PosixPlatform::clearInterruptRequest() {
  gInterrupt = 0;
  // The wakes it left would only end a few polls early.
  char bytes[16];
  if (gWakeReadFd >= 0)
    while (::read(gWakeReadFd, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace platform
