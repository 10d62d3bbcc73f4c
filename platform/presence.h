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

#include "platform/lines.h"

namespace platform {

struct WatchedPort {
  // A device as it is checked: a path (a link is followed to its device), or
  // on Windows a device name such as \\.\COM3.
  std::string device;
  // Instead of the device, when set: a check of the caller's own, such as a
  // usb: or loc: port looked up in the port list. It gives the unit it finds
  // as a key (empty: none), told the key it gave last: a port whose key
  // changes went and came again.
  std::function<std::string(const std::string& last)> probe;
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
  // change since the last call, in the order of the ports (one whose unit
  // changed between two looks: gone, then there); empty when the time
  // passed or wake() was called.
  virtual std::vector<PresenceChange> wait(std::chrono::milliseconds timeout) = 0;
  // Ends a wait on another thread at once.
  virtual void wake() = 0;
  virtual PresenceSource source() const = 0;
};

// Whether the device is there now, by the system's own check (never an open).
bool devicePresent(const std::string& device);

// A probe's key for the unit among the ports that match a usb: or loc: port:
// the one match's, or while several match, the unit it had before if that
// is one of them (a second adapter with the same ids plugged in elsewhere
// takes nothing away); empty when none is the unit. An adapter is known by
// its serial number and where it is plugged in.
std::string unitAmong(const std::vector<PortInfo>& matches, const std::string& last);

// The watch for these ports: on the system's events where they can be had
// (unless `source` asks for polling), else checked every `pollInterval`.
std::unique_ptr<PresenceWatch> watchPresence(
    std::vector<WatchedPort> ports, PresenceSource source = PresenceSource::Events,
    std::chrono::milliseconds pollInterval = std::chrono::milliseconds(200));

}  // namespace platform
