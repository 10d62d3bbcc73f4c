/*
 * Reduces the spellings of a port to one key string, so that two names can be compared as text.
 * Selectors get a key from their own fields; numbers and paths become a device name, whose key
 * follows Windows rules or resolves links in the file system. One variant keeps a link's own name
 * instead of its target.
 */
#include "ports/key.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "ports/argument.h"
#include "ports/selector.h"

namespace ports {

namespace {

// The cast to unsigned char is needed because tolower and toupper are undefined for negative char
// values, which UTF-8 bytes can be.
std::string caseFolded(std::string text, int (*fold)(int)) {
  for (char& c : text) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
  return text;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::string selectorKey(const PortSelector& selector) {
  switch (selector.kind) {
    case PortSelector::Kind::Auto:
      return "auto";
    case PortSelector::Kind::Location:
      return std::string("loc:").append(caseFolded(selector.location, std::tolower));
    case PortSelector::Kind::Usb: {
      std::string key = "usb:" + selector.vendorId + ":" + selector.productId;
      if (!selector.serialNumber.empty())
        key.append(":").append(caseFolded(selector.serialNumber, std::tolower));
      return key;
    }
    case PortSelector::Kind::None:
      break;
  }
  return {};
}

// A device-namespace name is Windows' wherever it is written.
bool windowsName(const std::string& name, KeyStyle style) {
  return style == KeyStyle::Windows || name.rfind(R"(\\.\)", 0) == 0 ||
         name.rfind(R"(\\?\)", 0) == 0;
}

}  // namespace

// Only the first four characters have their slashes turned, enough to recognize the prefix:
// //./com3 becomes \\.\COM3. Other names come back unchanged.
std::string deviceNamespaceName(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(),
               text.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, text.size())),
               '/', '\\');
  if (text.rfind(R"(\\.\)", 0) != 0) return std::string(name);
  return std::string(R"(\\.\)").append(caseFolded(text.substr(4), std::toupper));
}

// The order matters: case and slashes are unified before the prefix is matched, and the colon goes
// before the digits are checked. Thus //./com007: becomes COM7.
std::string windowsDeviceKey(std::string_view name) {
  std::string key = caseFolded(std::string(name), std::toupper);
  std::ranges::replace(key, '/', '\\');
  if (key.rfind(R"(\\.\)", 0) == 0 || key.rfind(R"(\\?\)", 0) == 0) key.erase(0, 4);
  // A DOS device name may end in a colon: "COM21:" is COM21.
  if (key.size() > 3 && key.back() == ':' && key.rfind("COM", 0) == 0) key.pop_back();
  if (key.rfind("COM", 0) == 0 && allDigits(std::string_view(key).substr(3))) {
    // With zeros alone the search finds nothing, and the minimum keeps the last one: COM000
    // becomes COM0.
    const std::size_t first = std::min(key.find_first_not_of('0', 3), key.size() - 1);
    return std::string("COM").append(key, first);
  }
  return key;
}

// Follows links for as much of the path as exists, so an unplugged device still gets a key; on an
// error the path is only tidied as text.
std::string posixDeviceKey(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(name, ec);
  return ec ? std::filesystem::path(name).lexically_normal().string() : real.string();
}

std::string deviceKey(const std::string& name, KeyStyle style) {
  return windowsName(name, style) ? windowsDeviceKey(name) : posixDeviceKey(name);
}

std::string portKey(const std::string& given, const platform::Platform* os, KeyStyle style) {
  PortSelector selector;
  std::string error;
  if (!parsePortSelector(given, selector, error))
    return caseFolded(given, std::tolower);  // refused before any key is asked for
  if (selector.kind != PortSelector::Kind::None) return selectorKey(selector);
  const PortId port = parsePortArgument(given.c_str());
  // Without a platform the key comes from the text alone and links stay unresolved, so it can
  // differ from the key the same argument gets with one.
  if (os == nullptr) {
    if (port.path.empty()) return std::string("COM").append(std::to_string(port.number));
    if (windowsName(port.path, style)) return windowsDeviceKey(port.path);
    return std::filesystem::path(port.path).lexically_normal().generic_string();
  }
  return portKey(port, *os, style);
}

// Resolves the directory but not the last component: a link /dev/serial/by-id/x keeps that name
// here, while portKey gives the device behind it. Selectors, numbers, Windows names and paths
// without a file name fall back to portKey.
std::string portNameKey(const std::string& given, const platform::Platform& os, KeyStyle style) {
  PortSelector selector;
  std::string error;
  if (!parsePortSelector(given, selector, error) || selector.kind != PortSelector::Kind::None)
    return portKey(given, &os, style);
  // A number names the system's device, no link.
  const std::string name = parsePortArgument(given.c_str()).path;
  if (name.empty() || windowsName(name, style)) return portKey(given, &os, style);
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(name, ec).lexically_normal();
  if (ec || !path.has_filename()) return portKey(given, &os, style);
  return (std::filesystem::path(posixDeviceKey(path.parent_path().string())) / path.filename())
      .string();
}

std::string listedDeviceName(const platform::Platform& os, const PortId& port, KeyStyle style) {
  const std::string name = deviceName(os, port);
  return style == KeyStyle::Windows ? deviceNamespaceName(name) : name;
}

std::string portKey(const PortId& port, const platform::Platform& os, KeyStyle style) {
  const std::string name = deviceName(os, port);
  // A number that names no port here is still one port: COM0 twice is twice.
  if (name.empty()) return std::string(1, '#').append(std::to_string(port.number));
  return deviceKey(name, style);
}

}  // namespace ports
