// baseloader-sim --station DIR: a rehearsal of a loading station. Each slot
// is a link in DIR that points, unit after unit, at a fresh pseudo-terminal
// with a fresh simulated device behind it (this program run once more, as a
// device); when a unit's load has ended, its line is hung up, its link
// removed, and after a gap the next unit appears. One more link points at a
// device that no slot names and that nothing should ever open. At the end it
// prints its own tally of what the devices received.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct StationOptions {
  std::string dir;
  int slots = 1;
  int units = 1;    // per slot
  int gapMs = 200;  // from a unit's removal to the next unit's appearance
  double timeoutSec = 0;
  std::string tally;  // the tally as JSON, written at the end
  std::string foreign = "foreign";
  std::string image;                    // when given, a unit is loaded only if it holds these bytes
  std::vector<std::string> deviceArgs;  // every unit's device options
  struct Fault {
    int slot = 0;  // 1-based
    int unit = 0;  // 1-based; 0: every unit of the slot
    std::vector<std::string> args;
  };
  std::vector<Fault> faults;
  // --scans OUT: as a unit appears, its --scan lines are written to OUT (a
  // FIFO that a station reads as its standard input): the scanner's part.
  std::string scans;
  struct Scan {
    int slot = 0;  // 1-based
    int unit = 0;  // 1-based
    std::string line;
  };
  std::vector<Scan> scanLines;
  bool help = false;
};

// The environment variable that tells a unit's device the link to remove
// as it hangs up its line.
inline constexpr const char* kUnitLinkVariable = "BASELOADER_SIM_UNIT_LINK";

// Whether the command line asks for the station mode at all.
bool isStationCommand(int argc, const char* const* argv);
// False with a message for a bad one; the device options are checked as a
// device would read them.
bool parseStationOptions(int argc, const char* const* argv, StationOptions& options,
                         std::string& error);
const char* stationUsageText();

// The device options of one unit, in order: every unit's, then its slot's
// faults, then its own.
std::vector<std::string> unitDeviceArgs(const StationOptions& options, int slot, int unit);

// Runs the rehearsal: 0 when every unit ended and the foreign device was never
// opened, 3 when it was, 2 when stopped by --timeout, 128 + N by signal N, 1
// when a device could not be started or a link not made.
int runStation(const StationOptions& options, const std::string& self);

}  // namespace sim
