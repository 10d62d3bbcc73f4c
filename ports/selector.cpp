#include "ports/selector.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace {

bool isHex4(const std::string& text) {
  return text.size() == 4 && std::ranges::all_of(text, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool sameText(const std::string& a, const std::string& b) { return lowerCase(a) == lowerCase(b); }

}  // namespace

namespace ports {

std::string oneLine(const std::string& text) {
  std::string out;
  bool space = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c < 0x20 || c == 0x7F ? '?' : ch;
  }
  return out;
}

std::string usbArgument(const platform::PortInfo& port) {
  std::string text = "usb:" + port.vendorId + ":" + port.productId;
  if (!port.serialNumber.empty()) text += ":" + port.serialNumber;
  return text;
}

}  // namespace ports

namespace {

using ports::oneLine;
using ports::usbArgument;

// Each port with the argument of the selector's kind that names it best.
std::string candidates(const std::vector<platform::PortInfo>& ports, PortSelector::Kind kind) {
  std::string text;
  for (const platform::PortInfo& port : ports) {
    if (!text.empty()) text += ", ";
    text += port.name;
    const std::string argument =
        kind == PortSelector::Kind::Location ? locationArgument(port) : usbArgument(port);
    if (port.isUsb() && !argument.empty()) text += " (" + oneLine(argument) + ")";
  }
  return text;
}

bool matchesSelector(const platform::PortInfo& port, const PortSelector& selector) {
  switch (selector.kind) {
    case PortSelector::Kind::Auto:
      return true;
    case PortSelector::Kind::Location:
      // SetupAPI's locations are words a user may retype in another case.
      return !port.location.empty() && sameText(port.location, selector.location);
    case PortSelector::Kind::Usb:
      // Windows spells serial numbers in capitals in its instance ids.
      return port.vendorId == selector.vendorId && port.productId == selector.productId &&
             (selector.serialNumber.empty() || sameText(port.serialNumber, selector.serialNumber));
    case PortSelector::Kind::None:
      break;
  }
  return false;
}

}  // namespace

std::string locationArgument(const platform::PortInfo& port) {
  if (!port.isUsb() || port.location.empty()) return {};
  return "loc:" + port.location;
}

bool parsePortSelector(const std::string& text, PortSelector& out, std::string& error) {
  out = PortSelector();
  if (sameText(text, "auto")) {
    out.kind = PortSelector::Kind::Auto;
    return true;
  }
  if (text.size() >= 4 && sameText(text.substr(0, 4), "loc:")) {
    if (text.size() == 4) {
      error =
          "bad port " + text + ": give loc:LOCATION (where it is plugged in, as --list shows it)";
      return false;
    }
    out.kind = PortSelector::Kind::Location;
    out.location = text.substr(4);
    return true;
  }
  if (text.size() < 4 || !sameText(text.substr(0, 4), "usb:")) return true;
  const std::string rest = text.substr(4);
  const std::size_t colon = rest.find(':');
  const std::string vendor = rest.substr(0, colon);
  const std::string product = colon == std::string::npos
                                  ? std::string()
                                  : rest.substr(colon + 1, rest.find(':', colon + 1) - colon - 1);
  const std::size_t second =
      colon == std::string::npos ? std::string::npos : rest.find(':', colon + 1);
  const std::string serial = second == std::string::npos ? std::string() : rest.substr(second + 1);
  if (!isHex4(vendor) || !isHex4(product) || (second != std::string::npos && serial.empty())) {
    error = "bad port " + text +
            ": give usb:VVVV:PPPP or usb:VVVV:PPPP:SERIAL (ids in hex, as --list shows them)";
    return false;
  }
  out.kind = PortSelector::Kind::Usb;
  out.vendorId = lowerCase(vendor);
  out.productId = lowerCase(product);
  out.serialNumber = serial;
  return true;
}

PortMatch matchPorts(const std::vector<platform::PortInfo>& ports, const PortSelector& selector,
                     const std::string& argument) {
  PortMatch result;
  std::vector<platform::PortInfo> usb;
  for (const platform::PortInfo& port : ports) {
    if (!port.isUsb()) continue;
    usb.push_back(port);
    if (matchesSelector(port, selector)) result.matches.push_back(port);
  }
  if (result.matches.size() == 1) return result;
  if (usb.empty()) {
    result.reason = argument + ": no USB serial port is present";
  } else if (result.matches.empty()) {
    result.reason =
        argument + ": no USB serial port matches; present: " + candidates(usb, selector.kind);
  } else {
    result.reason = argument +
                    (selector.kind == PortSelector::Kind::Auto ? ": more than one USB serial port: "
                                                               : " matches more than one port: ") +
                    candidates(result.matches, selector.kind) + "; name one";
    // Serial numbers tell them apart only when each has its own.
    std::set<std::string> serials;
    for (const platform::PortInfo& port : result.matches)
      if (!port.serialNumber.empty()) serials.insert(lowerCase(port.serialNumber));
    if (selector.kind != PortSelector::Kind::Location && serials.size() == result.matches.size()) {
      result.reason += " with usb:VVVV:PPPP:SERIAL";
    } else {
#ifdef _WIN32
      result.reason += " by its COM name";
#else
      result.reason += " by its name or its path under /dev/serial/by-path";
#endif
    }
  }
  return result;
}
