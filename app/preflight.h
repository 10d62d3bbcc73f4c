// --check: whether a load could start now, told without sending a byte or
// opening a port (an open raises DTR and RTS, and takes the port's lock).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "load/image.h"
#include "platform/platform.h"
#include "ui/output.h"

struct PreflightPort {
  std::string label;  // what its lines begin with: the port as given, or a slot's name
  std::string given;  // the port in any form a single port takes
};

// One image that a run assembles: the current folder's, or a station
// product's in its own folder; with the SHA-256 that approves it, if any.
struct ImageToBuild {
  std::string product;  // empty: the current folder's image, no product
  std::string folder;   // empty: the current folder
  std::optional<std::string> expected;
};

// Assembles each image as a run does (r640_ext.mgr written in its folder)
// and checks its hash: its warnings, and "%d bytes" ("product NAME: %d
// bytes" for a product), or one line for its problem or wrong hash. `built`
// gets every image in order; false when any is unusable (nothing is to be sent).
bool buildImages(platform::Platform& os, ui::Output& output,
                 const std::vector<ImageToBuild>& images, std::vector<ImageResult>& built);

struct PreflightRequest {
  std::vector<PreflightPort> ports;
  // Files the run would append to, each with what it is ("report", "events");
  // "-" (standard output) is not looked at.
  std::vector<std::pair<std::string, std::string>> files;
  // The images a run would assemble; none: the current folder's, unchecked.
  std::vector<ImageToBuild> images;
};

// The files, then the images assembled and checked as a run does
// (buildImages), then one look at all the ports: per port a line
// "LABEL: ready: ..." or one line per problem, and with several ports a
// totals line. Exit code: 73 when a file could not be opened, else 4 for an
// image problem or a wrong image, else 1 when some port could not be loaded now, else 0.
// A station calls it with its slots' names and ports.
int runPreflight(platform::Platform& os, ui::Output& output, const PreflightRequest& request);

// The same for the ports and files of the command line; ports that no run
// would take together (one named twice, too many) are bad usage, as in a run.
int runCheck(platform::Platform& os, ui::Output& output, const Options& given);
