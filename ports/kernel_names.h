// Names the kernel hands out again: /dev/ttyUSB0 is whichever adapter came
// first, not this one. A slot or a run that names one may load another
// device after a replug.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace ports {

// /dev/ttyUSBn, /dev/ttyACMn, /dev/pts/N; /dev/ttySn only of a USB adapter
// (`usb`: the port list shows it as one).
bool reusedKernelName(const std::string& device, bool usb);

// The port argument that names `port` whatever number it gets: its by-path
// link, else usb:VVVV:PPPP:SERIAL, else loc:...; "" when it has none.
std::string stableName(const platform::PortInfo& port);

struct NamedPort {
  std::string label;  // what its lines begin with: the port as given, or a slot's name
  std::string given;
};

// One warning line for each port named by a reused kernel name, with the
// stable name of the device it names now when `listed` shows one.
std::vector<std::string> reusedNameWarnings(const platform::Platform& os,
                                            const std::vector<NamedPort>& ports,
                                            const std::vector<platform::PortInfo>& listed);

// The same with the port list read only when some port needs it.
std::vector<std::string> reusedNameWarnings(platform::Platform& os,
                                            const std::vector<NamedPort>& ports);

}  // namespace ports
