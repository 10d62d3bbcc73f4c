// A port argument as written: a COM port number in its spellings, or a
// device path taken as it is.
#pragma once

#include <string>

#include "platform/platform.h"
#include "ports/port_id.h"

// The leading decimal number of a text: white space skipped, an optional sign,
// then digits up to the first non-digit; 0 when there are none. Values too
// large for an int saturate, so they still name no port.
int parsePortNumber(const char* text);

// The port an argument names: a path when it holds '/' or is a Win32 device
// name such as \\.\COM3 (taken as given), COMn in any case, or a number.
PortId parsePortArgument(const char* text);

// How a port argument is read, when not as written: "" when it is a path or a
// plain number.
std::string portArgumentNote(const char* text, const PortId& port);

namespace ports {

// A number argument whose number saturated: read as it is, it would name a
// port that was never written (COM2147483647).
bool portNumberTooLarge(const char* text);

// The device a parsed port opens: its path, or the platform's name for its
// number (empty for a number that names no port here).
std::string deviceName(const platform::Platform& os, const PortId& port);

}  // namespace ports
