// Whether named ports are there, and when they come and go, without ever
// opening one: a station loads only the ports its slots name, and learns of
// a unit by its port appearing.
//
// The system's device events (Linux: inotify on the folders that hold the
// ports and the kernel's own uevents, no udev needed) only say that
// something may have changed; each port is then checked again. Where there
// are no events, or they cannot be had, the ports are checked on a timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct WatchedPort {
  // A device as it is checked: a path (a link is followed to its device), or
  // on Windows a device name such as \\.\COM3.
  std::string device;
  // Instead of the device, when set: a check of the caller's own, such as a
  // usb: or loc: port looked up in the port list.
  std::function<bool()> probe;
};

struct PresenceChange {
  std::size_t index;  // into the ports given
  bool present;
};

// Where the news comes from: the system's events (with a slow check besides,
// in case one is missed), or the timer alone.
enum class PresenceSource { Events, Polling };

class PresenceWatch {
 public:
  virtual ~PresenceWatch() = default;
  PresenceWatch() = default;
  PresenceWatch(const PresenceWatch&) = delete;
  PresenceWatch& operator=(const PresenceWatch&) = delete;

  // As of construction or the last wait.
  virtual bool present(std::size_t index) const = 0;
  // Waits up to `timeout` for a port to appear or go and returns every
  // change since the last call, in the order of the ports; empty when the
  // time passed or wake() was called.
  virtual std::vector<PresenceChange> wait(std::chrono::milliseconds timeout) = 0;
  // Ends a wait on another thread at once.
  virtual void wake() = 0;
  virtual PresenceSource source() const = 0;
};

// Whether the device is there now, by the system's own check (never an open).
bool devicePresent(const std::string& device);

// The watch for these ports: on the system's events where they can be had
// (unless `source` asks for polling), else checked every `pollInterval`.
std::unique_ptr<PresenceWatch> watchPresence(
    std::vector<WatchedPort> ports, PresenceSource source = PresenceSource::Events,
    std::chrono::milliseconds pollInterval = std::chrono::milliseconds(200));

}  // namespace platform
