// The seam to the operating system, one interface per concern. Everything
// above platform/ reaches the machine only through them, so the same protocol
// and timing code runs on POSIX, on Win32, and on simulated time in the tests.
#pragma once

#include "platform/claims.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/lines.h"
#include "platform/processes.h"
#include "platform/terminal.h"
#include "platform/timing.h"

namespace platform {

// All of them, as each machine (and the simulation) provides them.
class Platform : public SerialLines,
                 public Time,
                 public Terminal,
                 public Files,
                 public Interrupts,
                 public Crypto,
                 public PortClaims,
                 public Processes {};

// The implementation for the machine the program was built for.
Platform& systemPlatform();

}  // namespace platform
