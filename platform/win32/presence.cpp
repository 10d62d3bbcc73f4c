// Presence on Windows: a COM name is there when the system's device list
// holds it (QueryDosDevice), without opening it. No events yet: the watch
// checks on its timer.
//
// Under Wine a COM port is a link in the prefix's dosdevices folder. Wine
// lists only the links it found when it started; one made later opens, but
// QueryDosDevice does not know it. For such a name Wine answers a question
// about its attributes with a look at the link's target (a stat: nothing
// reaches the device), so under Wine that is asked too. Windows itself
// would open the device to answer it, so it is never asked there.
#include "platform/presence.h"

#include <windows.h>

#include <string>

#include "platform/presence_events.h"

namespace platform {

namespace {

bool underWine() {
  static const bool wine = [] {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// Whether Wine's dosdevices link for the name leads to something.
bool wineLinkLeadsSomewhere(const std::string& name) {
  const std::string path = R"(\\.\)" + name;
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_DEV_TYPE:  // Wine's answer for a COM name with no link, or a dangling one
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return false;
    default:
      // There, though not a file: Wine gives a device's attributes as
      // ERROR_INVALID_PARAMETER.
      return true;
  }
}

}  // namespace

bool devicePresent(const std::string& device) {
  std::string name = device;
  if (name.rfind(R"(\\.\)", 0) == 0) name.erase(0, 4);
  if (name.empty()) return false;
  char target[1024];
  if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) return true;
  return underWine() && wineLinkLeadsSomewhere(name);
}

namespace presence_detail {

std::unique_ptr<DeviceEvents> systemDeviceEvents() { return nullptr; }
std::vector<std::string> foldersOf(const std::string& /*device*/) { return {}; }
std::vector<std::string> probeFolders() { return {}; }

}  // namespace presence_detail

}  // namespace platform
