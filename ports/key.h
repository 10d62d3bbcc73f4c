// The one notion of "the same port": two arguments with one key name one
// device, however they are spelled. Slots, the ports of a run, --check and
// the station file all compare by it.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "ports/port_id.h"

namespace ports {

// Windows' names know no case and take slashes for backslashes; POSIX's are
// paths, links and all. Tests ask for either on any machine.
enum class KeyStyle { Windows, Posix };
#ifdef _WIN32
inline constexpr KeyStyle kNativeKeys = KeyStyle::Windows;
#else
inline constexpr KeyStyle kNativeKeys = KeyStyle::Posix;
#endif

// A device name as Windows reads it: COM21, com21, \\.\COM21, //./COM21 and
// COM21: are one port, "COM21"; other names in capitals, slashes as
// backslashes.
std::string windowsDeviceKey(std::string_view name);

// A device path as POSIX reads it: links resolved where they exist (by-id,
// by-path, a link of one's own), "a/../b" and "./b" one path even where not.
std::string posixDeviceKey(const std::string& name);

// The key of a device name in `style`; a device-namespace name (\\.\COM3)
// is Windows' in either.
std::string deviceKey(const std::string& name, KeyStyle style = kNativeKeys);

// The device-namespace form that Windows' device list knows: //./COM21 and
// \\.\com21 as \\.\COM21; any other name as it is.
std::string deviceNamespaceName(std::string_view name);

// The device a parsed port names, as the system's device list knows it (on
// Windows //./COM21 is \\.\COM21): what presence and --check look up.
std::string listedDeviceName(const platform::Platform& os, const PortId& port,
                             KeyStyle style = kNativeKeys);

// The key of a port argument. A usb:, loc: or auto argument is its own key
// (ids, serial and location in one case); any other is the device it names,
// by `os` when given. Without a platform (a file read on its own) a number
// is "COMn" and a path is taken lexically.
std::string portKey(const std::string& given, const platform::Platform* os,
                    KeyStyle style = kNativeKeys);
// The same for a port parsed or resolved already.
std::string portKey(const PortId& port, const platform::Platform& os, KeyStyle style = kNativeKeys);

// The key of a port argument as named: as portKey, but a POSIX path's last
// name is not followed (its folders are). A link that leads to each unit's
// device in turn is one port for as long as it is named, whatever device
// the kernel hands it.
std::string portNameKey(const std::string& given, const platform::Platform& os,
                        KeyStyle style = kNativeKeys);

}  // namespace ports
