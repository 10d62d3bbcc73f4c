// The command line: an optional port and long options, in any order.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "ports/resolve.h"
#include "ui/output.h"

struct Options {
  PortId port;                              // the first port given
  std::vector<PortId> ports;                // every port given, in order
  std::vector<std::string> portTexts;       // each as it was written
  std::vector<PortSelector> portSelectors;  // each one's usb:..., loc:... or auto, if it is one
  bool plain = false;
  std::string reportPath;
  bool noWait = false;
  bool fast = false;
  bool trace = false;
  bool list = false;
  bool json = false;
  bool help = false;
  bool version = false;
  bool check = false;  // tell whether a load could start now; send nothing, open no port
  // --tag KEY=VALUE, in the order given; every record carries them.
  std::vector<std::pair<std::string, std::string>> tags;
  // One line saying how the port argument was read, when that is not plainly
  // what was written ("3abc" read as COM3); empty otherwise.
  std::string portNote;
  // The same for each port given, in order.
  std::vector<std::string> portNotes;

  // A station (--watch, or --station FILE): its slots as written, NAME=PORT
  // or PORT, and its options; unset ones may come from the station file.
  bool watch = false;
  std::string stationFile;
  std::vector<std::string> slotTexts;
  std::optional<std::string> next;  // "unplug" or "key"
  std::optional<int> quarantine;
  std::optional<long long> count;
  std::optional<std::string> eventsPath;
  // --listen [ADDR:]PORT: the station's HTTP server; --token-file, --allow-host.
  std::optional<std::string> listen;
  std::string tokenFile;
  std::vector<std::string> allowHosts;
};

// False, with the reason, for an unknown option: a "--" option not known, or
// any "-" followed by a non-digit but -h (help) and -V (version); "-3" is a
// port number, and after "--" every argument is a port. Also false for a
// missing option value or a malformed usb: or loc: port.
bool parseCommandLine(int argc, char** argv, Options& options, std::string& error);

// Adds KEY=VALUE to the tags; false, with the reason, for a text without '=',
// a bad key, or a key given already.
bool addTag(const std::string& text, std::vector<std::pair<std::string, std::string>>& tags,
            std::string& error);

// A station file's tags with the command line's: the file's in its order,
// each with the command line's value where it gives the key, then the
// command line's other tags in theirs.
std::vector<std::pair<std::string, std::string>> mergeTags(
    const std::vector<std::pair<std::string, std::string>>& file,
    const std::vector<std::pair<std::string, std::string>>& commandLine);

// Each usb:, loc: or auto port becomes the one port the port list shows for
// it; for none or several, its entry in the result says why (with the
// candidates). The first port's becomes `options.port` as well.
std::vector<std::string> resolvePorts(platform::Platform& os, Options& options);

const char* usageText();

// A usage error on standard error: one line with the error, one saying where
// the usage is (the whole usage would bury the error).
void printUsageError(ui::Output& output, const std::string& error);
