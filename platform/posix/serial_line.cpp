// The serial line's transfers on termios: purge, and reads and writes
// governed by the Win32 timeout rules on a monotonic clock.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace platform {

using posix::Clock;
using posix::msUntil;
using posix::pollWithWake;
using posix::Wait;

// Hands out a copy taken under the lock, so a transfer keeps the values it began with and a later
// setTimeouts counts from the next read or write. A handle never given timeouts gets a default
// Timeouts.
Timeouts PosixPlatform::timeoutsOf(Handle h) const {
  const std::lock_guard<std::mutex> lock(timeoutsMutex_);
  const auto it = timeouts_.find(h);
  return it != timeouts_.end() ? it->second : Timeouts{};
}

void PosixPlatform::setTimeoutsOf(Handle h, const Timeouts& t) {
  const std::lock_guard<std::mutex> lock(timeoutsMutex_);
  timeouts_[h] = t;
}

// The lock covers the map, not the Stop it points to: read goes on using the pointer after the
// lock is released, so the Stop must outlive a read under way even if setStop has since removed
// it.
const Stop* PosixPlatform::stopOf(Handle h) const {
  const std::lock_guard<std::mutex> lock(timeoutsMutex_);
  const auto it = stops_.find(h);
  return it != stops_.end() ? it->second : nullptr;
}

void PosixPlatform::setStop(Handle h, const Stop* stop) {
  if (h < 0) return;
  const std::lock_guard<std::mutex> lock(timeoutsMutex_);
  if (stop != nullptr)
    stops_[h] = stop;
  else
    stops_.erase(h);
}

bool PosixPlatform::setTimeouts(Handle h, const Timeouts& timeouts) {
  if (h < 0) return false;
  setTimeoutsOf(h, timeouts);
  return true;
}

// A POSIX tty keeps no sticky error state that stops further transfers (as
// Win32 does after a line error), so there is nothing to clear.
void PosixPlatform::clearErrors(Handle /*h*/) {}

void PosixPlatform::purge(Handle h) {
  if (h >= 0) ::tcflush(static_cast<int>(h), TCIOFLUSH);
}

// Tries the write first and polls only when the descriptor would block. The count returned may be
// short, after a timeout or an error, and no reason comes with it.
std::uint32_t PosixPlatform::write(Handle h, const std::uint8_t* bytes, std::uint32_t count) {
  if (h < 0 || count == 0) return 0;
  const int fd = static_cast<int>(h);
  const Timeouts t = timeoutsOf(h);
  // Both values zero mean no limit, and the poll below then waits with -1. Otherwise a constant of
  // 50 and a multiplier of 2 give 10 bytes 50 + 2 * 10 = 70 ms, multiplied in 64 bits because a
  // 32-bit product could wrap.
  const bool limited = t.writeTotalConstant != 0 || t.writeTotalMultiplier != 0;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(std::uint64_t{t.writeTotalConstant} +
                                               std::uint64_t{t.writeTotalMultiplier} * count);
  std::uint32_t written = 0;
  while (written < count) {
    const ssize_t n = ::write(fd, bytes + written, count - written);
    if (n > 0) {
      written += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    const int timeoutMs = limited ? msUntil(deadline) : -1;
    if (timeoutMs == 0) break;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    // A poll that was interrupted or ran out goes round for another write; the deadline is fixed,
    // so retries do not extend it.
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
  }
  return written;
}

ReadResult PosixPlatform::read(Handle h, std::uint8_t* into, std::uint32_t maxCount) {
  ReadResult result;
  if (h < 0 || maxCount == 0) return result;
  const int fd = static_cast<int>(h);
  const Timeouts t = timeoutsOf(h);
  const Stop* stop = stopOf(h);
  const posix::SignalCut signals =
      stop != nullptr && stop->bySignals() ? posix::SignalCut::Pending : posix::SignalCut::None;

  const bool hasTotal = t.readTotalConstant != 0 || t.readTotalMultiplier != 0;
  // Win32: an interval of MAXDWORD with no total means "what is there, now".
  const bool immediate = !hasTotal && t.readInterval == UINT32_MAX;
  // UINT32_MAX is a marker and not a length of time: beside a total it sets no interval, and the
  // total alone decides.
  const bool hasInterval = t.readInterval != 0 && t.readInterval != UINT32_MAX;
  const auto total = std::chrono::milliseconds(std::uint64_t{t.readTotalConstant} +
                                               std::uint64_t{t.readTotalMultiplier} * maxCount);
  const auto deadline = Clock::now() + total;
  Clock::time_point lastByte{};

  while (true) {
    std::optional<Clock::time_point> until;
    if (hasTotal) until = deadline;
    // The interval counts from the latest byte, so it cannot end the wait for the first one. With
    // a total of 180 ms and an interval of 20, a byte at 50 moves the end to 70, while one at 170
    // leaves it at 180.
    if (result.count > 0 && hasInterval) {
      const auto silentEnd = lastByte + std::chrono::milliseconds(t.readInterval);
      until = until ? std::min(*until, silentEnd) : silentEnd;
    }
    const int timeoutMs = immediate ? 0 : until ? msUntil(*until) : -1;

    short revents = 0;
    const Wait w = pollWithWake(fd, POLLIN, timeoutMs, revents, stop, signals);
    if (w == Wait::Interrupted) return result;
    if (w == Wait::Error) {
      result.lineGone = true;
      return result;
    }
    if (w == Wait::Ready) {
      // Looked at before the hang-up flags, so bytes that arrived ahead of a hang-up are still
      // delivered.
      if ((revents & POLLIN) != 0) {
        const ssize_t n = ::read(fd, into + result.count, maxCount - result.count);
        if (n > 0) {
          result.count += static_cast<std::uint32_t>(n);
          lastByte = Clock::now();
          if (result.count == maxCount) return result;
          continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // Readable but nothing to read, or EIO: the line hung up.
        result.lineGone = true;
        return result;
      }
      if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        result.lineGone = true;
        return result;
      }
    }
    // The clock decides, not the poll's result: a wait that ended early goes round again. An
    // immediate read gets here once a poll finds nothing more to take.
    if (immediate || (until && Clock::now() >= *until)) return result;
  }
}

}  // namespace platform
