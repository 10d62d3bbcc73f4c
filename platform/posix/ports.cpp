// The port list, from the sysfs tty class and the device nodes present.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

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

std::vector<std::string> listPortsIn(const std::string& sysClassTty, const std::string& devDir) {
  std::vector<std::string> ports;
  DIR* dir = ::opendir(sysClassTty.c_str());
  if (dir == nullptr) return ports;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string base = sysClassTty;
    base.append("/").append(name);
    struct stat st {};
    // Consoles, virtual terminals and ptys have no driver behind a device.
    if (::stat((base + "/device/driver").c_str(), &st) != 0) continue;
    if (typeFileSaysNoUart(base + "/type")) continue;
    // A container sees the host's sysfs but only its own /dev.
    const std::string node = std::string(devDir).append("/").append(name);
    if (::stat(node.c_str(), &st) != 0) continue;
    ports.push_back(node);
  }
  ::closedir(dir);
  std::sort(ports.begin(), ports.end(), naturalLess);
  return ports;
}

std::vector<std::string> PosixPlatform::listPorts() {
  return listPortsIn("/sys/class/tty", "/dev");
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
