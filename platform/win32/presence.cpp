// Presence on Windows: a COM name is there when the system's device list
// holds it (QueryDosDevice), without opening it. No events yet: the watch
// checks on its timer.
#include "platform/presence.h"

#include <windows.h>

#include <string>

#include "platform/presence_events.h"

namespace platform {

bool devicePresent(const std::string& device) {
  std::string name = device;
  if (name.rfind(R"(\\.\)", 0) == 0) name.erase(0, 4);
  if (name.empty()) return false;
  char target[1024];
  return QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
}

namespace presence_detail {

std::unique_ptr<DeviceEvents> systemDeviceEvents() { return nullptr; }
std::vector<std::string> foldersOf(const std::string& /*device*/) { return {}; }
std::vector<std::string> probeFolders() { return {}; }

}  // namespace presence_detail

}  // namespace platform
