// The port arguments that name a port by what --list shows of it
// (usb:VVVV:PPPP[:SERIAL], loc:LOCATION, auto), and their match in the port list.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

struct PortSelector {
  enum class Kind { None, Usb, Location, Auto };
  Kind kind = Kind::None;
  std::string vendorId;  // 4 lowercase hex digits
  std::string productId;
  std::string serialNumber;  // may be empty: any
  std::string location;      // the USB socket and interface, as --list shows it
};

// The port argument that names a port by where it is plugged in ("loc:1-2:1.0");
// empty for a port that is not USB or whose location is unknown.
std::string locationArgument(const platform::PortInfo& port);

namespace ports {

// The usb: argument that names a USB port most exactly (with its serial
// number when it has one).
std::string usbArgument(const platform::PortInfo& port);

// A device's strings on one line: control bytes shown as '?', runs of white
// space as one space, so two spaces always part two fields.
std::string oneLine(const std::string& text);

}  // namespace ports

// Kind::None when the text is none of the forms. False, with the reason, for
// a usb: argument that is not usb:VVVV:PPPP or usb:VVVV:PPPP:SERIAL, or a
// loc: without a location.
bool parsePortSelector(const std::string& text, PortSelector& out, std::string& error);

struct PortMatch {
  std::vector<platform::PortInfo> matches;
  // Unless exactly one matched: why, with the candidates, for standard error.
  std::string reason;
};

// The ports of `ports` that `selector` names; `argument` is the text given.
PortMatch matchPorts(const std::vector<platform::PortInfo>& ports, const PortSelector& selector,
                     const std::string& argument);
