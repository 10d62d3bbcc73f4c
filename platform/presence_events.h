// Inside the presence watch: the system's side of it (its device events, and
// which folders to watch for a device), apart from the checking that is the
// same everywhere.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform::presence_detail {

enum class News { None, Some, Woken };

class DeviceEvents {
 public:
  virtual ~DeviceEvents() = default;
  DeviceEvents() = default;
  DeviceEvents(const DeviceEvents&) = delete;
  DeviceEvents& operator=(const DeviceEvents&) = delete;

  // Waits up to `timeout` for a sign that some device may have come or gone.
  virtual News wait(std::chrono::milliseconds timeout) = 0;
  virtual void wake() = 0;
  // The folders whose entries tell of the ports now; given again after every
  // check, as links and folders come and go.
  virtual void watchFolders(const std::vector<std::string>& folders) = 0;
};

// The system's device events; nullptr where there are none or they cannot be had.
std::unique_ptr<DeviceEvents> systemDeviceEvents();
// The folders that hold a device and whatever its links lead through.
std::vector<std::string> foldersOf(const std::string& device);
// For a port checked by the caller's own probe: where such ports appear.
std::vector<std::string> probeFolders();

}  // namespace platform::presence_detail
