// The program's whole run: assemble, probe, open, load, report, wait, exit.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "load/loader_link.h"
#include "load/serial_port.h"

// Exit codes.
inline constexpr int kExitLoaded = 0;
inline constexpr int kExitPortError = 1;
inline constexpr int kExitTransferFailed = 2;
inline constexpr int kExitRefused = 3;
inline constexpr int kExitImageProblem = 4;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitCannotCreate = 73;  // the report file cannot be opened

inline constexpr std::uint32_t kProbeBaud = 115200;
inline constexpr std::uint32_t kLoadBaud = 57600;

int runLoader(platform::Platform& os, int argc, char** argv);

bool probePort(platform::Platform& os, const PortId& port);
// Lets go of the port once a load has ended, before anyone is waited for: the
// device has nothing more to receive, and the next load on it may start.
void releasePort(SerialPort& port);
// Prints the message if there is one, waits for one key unless told not to, and
// returns the exit code (128 + the signal number when interrupted).
int waitForKey(platform::Platform& os, int exitCode, const char* message, bool noWait = false);
void printAckText(int code);

// Shared by single-port and several-port runs.
const char* toolVersion();
const char* ackText(int code);
int exitCodeFor(LoaderLink::Outcome outcome);
// What went wrong, in plain words, for standard error; empty when nothing did.
std::string reasonFor(const LoaderLink& link);
// "Error of opening COMn, press any key\n" (or the path); `asGiven` names a
// port by the argument as written.
std::string portErrorMessage(const PortId& port, const std::string& asGiven = {});
// Why the port would not open, naming it; never empty.
std::string portErrorReason(const platform::Platform& os, const PortId& port);
