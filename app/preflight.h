// --check: whether a load could start now, told without sending a byte or
// opening a port (an open raises DTR and RTS, and takes the port's lock).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "platform/platform.h"
#include "ui/output.h"

struct PreflightPort {
  std::string label;  // what its lines begin with: the port as given, or a slot's name
  std::string given;  // the port in any form a single port takes
};

struct PreflightRequest {
  std::vector<PreflightPort> ports;
  // Files the run would append to, each with what it is ("report", "events");
  // "-" (standard output) is not looked at.
  std::vector<std::pair<std::string, std::string>> files;
};

// The files, then the image assembled as a run assembles it (its messages,
// and "%d bytes"), then one look at all the ports: per port a line
// "LABEL: ready: ..." or one line per problem, and with several ports a
// totals line. Exit code: 73 when a file could not be opened, else 4 for an
// image problem, else 1 when some port could not be loaded now, else 0.
// A station calls it with its slots' names and ports.
int runPreflight(platform::Platform& os, ui::Output& output, const PreflightRequest& request);

// The same for the ports and files of the command line; ports that no run
// would take together (one named twice, too many) are bad usage, as in a run.
int runCheck(platform::Platform& os, ui::Output& output, const Options& given);
