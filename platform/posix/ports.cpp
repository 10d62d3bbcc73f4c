// The port list, from the sysfs tty class and the device nodes present: each
// port's USB identity from sysfs, its stable names from /dev/serial, the
// console from /proc/consoles. No udev daemon is needed.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/posix/posix_internal.h"
#include "platform/posix/posix_platform.h"

namespace platform {
namespace posix {

bool typeFileSaysNoUart(const std::string& typePath) {
  std::FILE* f = std::fopen(typePath.c_str(), "re");
  if (f == nullptr) return false;
  int type = -1;
  const bool read = std::fscanf(f, "%d", &type) == 1;
  std::fclose(f);
  return read && type == 0;
}

std::optional<dev_t> controllingTerminal() {
  std::FILE* f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) return std::nullopt;
  char line[1024] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // The command name may hold spaces and parentheses: the fields follow the last ')'.
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0;
  unsigned long ttyNr = 0;
  if (close == nullptr ||
      std::sscanf(close + 1, " %c %ld %ld %ld %lu", &state, &ppid, &pgrp, &session, &ttyNr) != 5 ||
      ttyNr == 0)
    return std::nullopt;
  return makedev((ttyNr >> 8) & 0xfff, (ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00));
}

}  // namespace posix

namespace {

// Natural order: ttyS2 before ttyS10.
bool naturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // Equal up to here: the one that ran out first is the lesser.
  return i == a.size() && j != b.size();
}

}  // namespace

using posix::typeFileSaysNoUart;

namespace {

// The first line of a sysfs attribute, without its line end and padding.
std::string readAttribute(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return {};
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!read) return {};
  std::string text = line;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0)
    text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first])) != 0) ++first;
  return text.substr(first);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string result = resolved;
  std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
  return result;
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The name of the driver behind a device: where its driver link leads.
std::string driverName(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return {};
  return baseName(std::string(target, static_cast<std::size_t>(length)));
}

// The UART types serial8250 reports in sysfs (the kernel's PORT_ numbers).
std::string uartName(int type) {
  static const char* const kNames[] = {"",       "8250",  "16450",   "16550", "16550A",
                                       "Cirrus", "16650", "16650V2", "16750", "Startech",
                                       "16C950", "16654", "16850",   "RSA",   "NS16550A"};
  if (type > 0 && type < static_cast<int>(sizeof kNames / sizeof kNames[0]))
    return std::string(kNames[type]) + " UART";
  return "UART type " + std::to_string(type);
}

// The USB identity of a tty: the interface above its device is where it is
// plugged in, the USB device above that carries the ids and strings.
void addUsbIdentity(const std::string& deviceDir, PortInfo& port) {
  std::string dir = realPath(deviceDir);
  // A usb-serial port sits one level under its interface, an ACM port is the
  // interface itself; the USB device is never much further up.
  for (int level = 0; level < 4 && !dir.empty(); ++level, dir = parentOf(dir)) {
    if (port.location.empty() && exists(dir + "/bInterfaceNumber")) port.location = baseName(dir);
    if (!exists(dir + "/idVendor")) continue;
    port.vendorId = lowerCase(readAttribute(dir + "/idVendor"));
    port.productId = lowerCase(readAttribute(dir + "/idProduct"));
    port.manufacturer = readAttribute(dir + "/manufacturer");
    port.product = readAttribute(dir + "/product");
    port.serialNumber = readAttribute(dir + "/serial");
    if (port.location.empty()) port.location = baseName(dir);
    return;
  }
}

std::string describe(const PortInfo& port, const std::string& ttyDir) {
  if (!port.manufacturer.empty() && !port.product.empty()) {
    // "FTDI" and "FTDI FT232R": the product alone says it already.
    if (port.product.rfind(port.manufacturer, 0) == 0) return port.product;
    return port.manufacturer + " " + port.product;
  }
  if (!port.product.empty()) return port.product;
  if (!port.manufacturer.empty()) return port.manufacturer;
  if (!port.isUsb()) {
    const std::string type = readAttribute(ttyDir + "/type");
    if (!type.empty() && std::isdigit(static_cast<unsigned char>(type[0])) != 0)
      return uartName(std::atoi(type.c_str()));
  }
  return driverName(ttyDir + "/device/driver");
}

// The names in a /dev/serial folder whose link ends at `node`.
std::vector<std::string> linksTo(const std::string& folder, const std::string& node) {
  std::vector<std::string> names;
  const std::string target = realPath(node);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr || target.empty()) {
    if (dir != nullptr) ::closedir(dir);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string link = folder;
    link.append("/").append(name);
    if (realPath(link) == target) names.push_back(link);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The first word of each line of /proc/consoles: ttyS0, tty0, ...
std::vector<std::string> consoleNames(const std::string& consolesFile) {
  std::vector<std::string> names;
  if (consolesFile.empty()) return names;
  std::FILE* f = std::fopen(consolesFile.c_str(), "re");
  if (f == nullptr) return names;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char name[64] = {};
    if (std::sscanf(line, "%63s", name) == 1) names.emplace_back(name);
  }
  std::fclose(f);
  return names;
}

}  // namespace

std::vector<PortInfo> listPortsIn(const std::string& sysClassTty, const std::string& devDir,
                                  const std::string& consolesFile) {
  std::vector<PortInfo> ports;
  DIR* dir = ::opendir(sysClassTty.c_str());
  if (dir == nullptr) return ports;
  const std::vector<std::string> consoles = consoleNames(consolesFile);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string base = sysClassTty;
    base.append("/").append(name);
    // Consoles, virtual terminals and ptys have no driver behind a device.
    if (!exists(base + "/device/driver")) continue;
    if (typeFileSaysNoUart(base + "/type")) continue;
    // A container sees the host's sysfs but only its own /dev.
    const std::string node = std::string(devDir).append("/").append(name);
    if (!exists(node)) continue;
    PortInfo port;
    port.name = node;
    addUsbIdentity(base + "/device", port);
    port.description = describe(port, base);
    port.byId = linksTo(devDir + "/serial/by-id", node);
    port.byPath = linksTo(devDir + "/serial/by-path", node);
    port.console = std::find(consoles.begin(), consoles.end(), name) != consoles.end();
    ports.push_back(std::move(port));
  }
  ::closedir(dir);
  std::sort(ports.begin(), ports.end(),
            [](const PortInfo& a, const PortInfo& b) { return naturalLess(a.name, b.name); });
  return ports;
}

std::vector<PortInfo> PosixPlatform::listPorts() {
  return listPortsIn("/sys/class/tty", "/dev", "/proc/consoles");
}

bool listedAsConsole(const std::string& consolesFile, dev_t dev) {
  std::FILE* f = std::fopen(consolesFile.c_str(), "re");
  if (f == nullptr) return false;
  bool listed = false;
  char line[256];
  while (!listed && std::fgets(line, sizeof line, f) != nullptr) {
    // The device number is the line's last word, "major:minor".
    const char* colon = std::strrchr(line, ':');
    const char* start = colon;
    while (start != nullptr && start > line && std::isdigit(static_cast<unsigned char>(start[-1])))
      --start;
    unsigned major = 0, minor = 0;
    if (colon != nullptr && start < colon && std::sscanf(start, "%u:%u", &major, &minor) == 2)
      listed = makedev(major, minor) == dev;
  }
  std::fclose(f);
  return listed;
}

bool PosixPlatform::isSystemConsole(const std::string& name) const {
  struct stat st {};
  // 5:1 is /dev/console itself.
  return ::stat(name.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
         (st.st_rdev == makedev(5, 1) || listedAsConsole("/proc/consoles", st.st_rdev));
}

}  // namespace platform
