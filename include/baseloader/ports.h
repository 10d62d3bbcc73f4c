// The serial ports the system lists, and what a port argument names now.
#pragma once

#include <string>
#include <vector>

namespace baseloader {

// One port as --list shows it; fields the system does not know stay empty.
struct PortInfo {
  std::string name;  // what a port argument takes: /dev/ttyUSB0, COM5
  std::string description;
  std::string manufacturer;
  std::string product;
  std::string vendorId;  // 4 lowercase hex digits; empty when not USB
  std::string productId;
  std::string serialNumber;
  std::string location;
  bool console = false;  // the system's own console
};

std::vector<PortInfo> listPorts();

// A port argument (a path, COM5, 5, usb:VVVV:PPPP[:SERIAL], loc:..., auto)
// resolved against the port list now: the device it names. Throws
// Error(Kind::Usage) for a malformed one and Error(Kind::Port) when it names
// no single port, with the program's words.
std::string resolvePort(const std::string& given);

}  // namespace baseloader
