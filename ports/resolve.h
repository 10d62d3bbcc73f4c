// A port argument read once (its port, its selector, how it is read) and
// resolved against the port list to the one device it names now.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "ports/argument.h"
#include "ports/selector.h"

namespace ports {

struct Argument {
  PortId port;
  PortSelector selector;  // Kind::None unless usb:..., loc:... or auto
  std::string note;       // how a number argument is read when not as written, or ""
};

// False, with the reason, for a malformed usb: or loc: form or a number too
// large for a port.
bool readArgument(const std::string& text, Argument& out, std::string& error);

// A station opens only what its slots name: never whatever appears.
inline constexpr const char* kAutoSlotError =
    "auto is not a slot's port: a station opens only the ports its slots name";

// False, with the reason, for a port no slot may have: auto, or a malformed
// usb: or loc: form.
bool checkSlotPort(const std::string& text, PortSelector& selector, std::string& error);

struct Resolved {
  PortId port;
  // Why it names no device now (a usb: port that matches none or several,
  // a malformed form), with the candidates; empty when it names one.
  std::string unresolved;
};

// A usb:, loc: or auto argument becomes the one port of `listed` it
// matches; any other is the port it was parsed as.
Resolved resolve(const std::string& given, const std::vector<platform::PortInfo>& listed);

// The same with the port list read only when the argument needs it.
Resolved resolve(platform::Platform& os, const std::string& given);

// The same with one look at the port list for all of them, and none when no
// argument needs it.
std::vector<Resolved> resolveAll(platform::Platform& os, const std::vector<std::string>& given);

// True for an argument that names a port by what the port list shows of it.
bool isSelector(const std::string& given);

}  // namespace ports
