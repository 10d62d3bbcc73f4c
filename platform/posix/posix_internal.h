// What the POSIX files share among themselves: the interruptible poll behind
// every read, pause and key wait, and the sysfs check for phantom UARTs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace platform::posix {

using Clock = std::chrono::steady_clock;

enum class Wait { Ready, Nothing, Interrupted, Error };

// Polls one descriptor (or none, when fd < 0) together with the wake pipe, so
// an interrupt request ends the wait at once.
Wait pollWithWake(int fd, short events, int timeoutMs, short& revents);

// Milliseconds left until `until`, rounded up so a poll never ends early.
int msUntil(Clock::time_point until);

// serial8250 registers ports that have no UART behind them; sysfs reports
// their type as 0 (unknown). Such a port opens but never carries a byte.
bool typeFileSaysNoUart(const std::string& typePath);

// While on, a stop request (Ctrl-Z, SIGTSTP) and a continue (SIGCONT) are
// recorded and wake every poll instead of stopping the process at once, so
// the key wait can give the terminal back first and take it again after.
void catchStops(bool on);
bool takeStopRequest();
bool takeContinued();

// The device number of this process's controlling terminal, if it has one.
std::optional<dev_t> controllingTerminal();

}  // namespace platform::posix
