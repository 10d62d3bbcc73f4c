// What the POSIX files share among themselves: the interruptible poll behind
// every read, pause and key wait, and the sysfs check for phantom UARTs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/interrupts.h"

namespace platform::posix {

using Clock = std::chrono::steady_clock;

enum class Wait { Ready, Nothing, Interrupted, Error };

// What an interrupt request does to a wait: nothing (a load's read or pause,
// which only its stop ends); ends it, from the first one of the run on (a
// key wait, a stop made by signals); or wakes it when one comes meanwhile
// (the coordinator's pause, the board's keys: one thread only).
enum class SignalCut { None, Pending, New };

// Polls one descriptor (or none, when fd < 0) until it is ready, the timeout
// passes, or `stop` or an interrupt request as `signals` says ends the wait.
Wait pollWithWake(int fd, short events, int timeoutMs, short& revents, const Stop* stop = nullptr,
                  SignalCut signals = SignalCut::Pending);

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
