/*
 * Builds the warnings for ports given by a kernel name that may later mean another device. Each
 * given name is reduced to a device path, where selectors and numbers without a device drop out.
 * The path's text is tested first, then its device key is looked up in the port list, which
 * settles whether a ttyS is USB and supplies the stable name.
 */
#include "ports/kernel_names.h"

#include <algorithm>
#include <filesystem>

#include "ports/argument.h"
#include "ports/key.h"
#include "ports/selector.h"

namespace ports {

namespace {

// At least one digit and nothing else must follow the prefix: /dev/ttyUSB0 passes, /dev/ttyUSB and
// /dev/ttyUSB0x do not.
bool numberAfter(const std::string& text, const std::string& prefix) {
  return text.size() > prefix.size() && text.rfind(prefix, 0) == 0 &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The device a plain argument names, lexically: "/dev/./ttyUSB0" is /dev/ttyUSB0.
std::string plainDevice(const platform::Platform& os, const std::string& given) {
  PortSelector selector;
  std::string error;
  if (!parsePortSelector(given, selector, error) || selector.kind != PortSelector::Kind::None)
    return {};
  const std::string name = deviceName(os, parsePortArgument(given.c_str()));
  if (name.empty()) return {};
  return std::filesystem::path(name).lexically_normal().generic_string();
}

// Must accept whatever reusedKernelName accepts for either value of usb, or a port would be
// dropped before the list is consulted; so ttyS always passes here.
bool mayBeReused(const std::string& device) {
  return reusedKernelName(device, false) || numberAfter(device, "/dev/ttyS");
}

}  // namespace

bool reusedKernelName(const std::string& device, bool usb) {
  return numberAfter(device, "/dev/ttyUSB") || numberAfter(device, "/dev/ttyACM") ||
         numberAfter(device, "/dev/pts/") || (usb && numberAfter(device, "/dev/ttyS"));
}

std::string stableName(const platform::PortInfo& port) {
  if (!port.byPath.empty()) return port.byPath.front();
  if (port.isUsb() && !port.serialNumber.empty()) return oneLine(usbArgument(port));
  return oneLine(locationArgument(port));
}

std::vector<std::string> reusedNameWarnings(const platform::Platform& os,
                                            const std::vector<NamedPort>& ports,
                                            const std::vector<platform::PortInfo>& listed) {
  std::vector<std::string> lines;
  for (const NamedPort& port : ports) {
    const std::string device = plainDevice(os, port.given);
    if (device.empty() || !mayBeReused(device)) continue;
    const std::string key = deviceKey(device);
    const auto info = std::ranges::find_if(
        listed, [&](const platform::PortInfo& p) { return deviceKey(p.name) == key; });
    // An unlisted or non-USB ttyS ends here, while an unlisted /dev/ttyUSB0 still gets its
    // warning, without a stable name.
    if (!reusedKernelName(device, info != listed.end() && info->isUsb())) continue;
    const std::string stable = info == listed.end() ? std::string() : stableName(*info);
    std::string line = "Warning: " + port.label;
    if (port.label != port.given) line += " (" + port.given + ")";
    line += " is a name the kernel hands out again";
    line += stable.empty() ? "; it has no stable name." : "; name it " + stable + " instead.";
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> reusedNameWarnings(platform::Platform& os,
                                            const std::vector<NamedPort>& ports) {
  const bool needList = std::ranges::any_of(ports, [&os](const NamedPort& port) {
    const std::string device = plainDevice(os, port.given);
    return !device.empty() && mayBeReused(device);
  });
  // The empty list changes nothing: without needList, the overload called here skips each port by
  // the same test before searching.
  return reusedNameWarnings(os, ports,
                            needList ? os.listPorts() : std::vector<platform::PortInfo>());
}

}  // namespace ports
