// Presence on POSIX: a device is there when its path leads to something
// (stat, which follows links); the news comes from inotify on the folders
// along the way and, on Linux, from the kernel's own uevents, so that
// nothing depends on udev running.
#include "platform/presence.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "platform/presence_events.h"

#ifdef __linux__
#include <linux/netlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#endif

namespace platform {

bool devicePresent(const std::string& device) {
  struct stat st {};
  return !device.empty() && stat(device.c_str(), &st) == 0;
}

namespace presence_detail {

namespace {

namespace fs = std::filesystem;

// The folder itself if it is there, else the nearest one above it that is:
// a folder that appears later (/dev/serial/by-path) shows in its parent.
std::string nearestFolder(fs::path folder) {
  std::error_code ec;
  while (!folder.empty() && !fs::is_directory(folder, ec)) {
    const fs::path parent = folder.parent_path();
    if (parent == folder) break;
    folder = parent;
  }
  return folder.empty() ? std::string(".") : folder.string();
}

}  // namespace

std::vector<std::string> foldersOf(const std::string& device) {
  std::set<std::string> folders;
  std::error_code ec;
  fs::path at = fs::absolute(device, ec);
  if (ec) return {};
  // Each hop of a chain of links, each in the folder that holds it.
  for (int hop = 0; hop < 8; ++hop) {
    folders.insert(nearestFolder(at.parent_path()));
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) break;
    at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
  }
  return {folders.begin(), folders.end()};
}

std::vector<std::string> probeFolders() {
  return {"/dev", "/dev/serial/by-id", "/dev/serial/by-path"};
}

#ifdef __linux__

namespace {

class LinuxEvents : public DeviceEvents {
 public:
  LinuxEvents(int inotifyFd, int ueventFd, int wakeRead, int wakeWrite)
      : inotify_(inotifyFd), uevent_(ueventFd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  ~LinuxEvents() override {
    for (const int fd : {inotify_, uevent_, wakeRead_, wakeWrite_})
      if (fd >= 0) close(fd);
  }

  News wait(std::chrono::milliseconds timeout) override {
    pollfd fds[3] = {{inotify_, POLLIN, 0}, {wakeRead_, POLLIN, 0}, {uevent_, POLLIN, 0}};
    const nfds_t count = uevent_ >= 0 ? 3 : 2;
    const int ready = poll(fds, count, static_cast<int>(timeout.count()));
    if (ready <= 0) return News::None;
    News news = News::None;
    char buf[8192];
    if ((fds[1].revents & POLLIN) != 0) {
      while (read(wakeRead_, buf, sizeof buf) > 0) {
      }
      return News::Woken;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      ssize_t n = 0;
      while ((n = read(inotify_, buf, sizeof buf)) > 0) {
        news = News::Some;
        forgetRemoved(buf, static_cast<std::size_t>(n));
      }
    }
    if (count == 3 && (fds[2].revents & POLLIN) != 0) {
      while (recv(uevent_, buf, sizeof buf, 0) > 0) news = News::Some;
    }
    return news;
  }

  void wake() override {
    const char byte = 1;
    // A full pipe already holds a wake.
    [[maybe_unused]] const ssize_t n = write(wakeWrite_, &byte, 1);
  }

  void watchFolders(const std::vector<std::string>& folders) override {
    for (const std::string& folder : folders) {
      if (watched_.contains(folder)) continue;
      const int wd = inotify_add_watch(inotify_, folder.c_str(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
      // Not watchable (gone meanwhile, no permission): the slow check covers it.
      if (wd >= 0) {
        watched_[folder] = wd;
        folderOf_[wd] = folder;
      }
    }
  }

 private:
  // A folder deleted or moved away: watched again once it is back.
  void forgetRemoved(const char* buf, std::size_t size) {
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      inotify_event event{};
      std::memcpy(&event, buf + at, sizeof event);
      if ((event.mask & IN_IGNORED) != 0) {
        if (const auto f = folderOf_.find(event.wd); f != folderOf_.end()) {
          watched_.erase(f->second);
          folderOf_.erase(f);
        }
      }
      at += sizeof(inotify_event) + event.len;
    }
  }

  int inotify_;
  int uevent_;
  int wakeRead_;
  int wakeWrite_;
  std::map<std::string, int> watched_;
  std::map<int, std::string> folderOf_;
};

// The kernel's own device events, as udev reads them; without udev they still come.
int openUevents() {
  const int fd =
      socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = 1;  // the kernel's group
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<DeviceEvents> systemDeviceEvents() {
  const int inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd < 0) return nullptr;
  int wake[2];
  if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    close(inotifyFd);
    return nullptr;
  }
  // Without uevents (a sandbox without netlink), inotify on /dev still tells.
  return std::make_unique<LinuxEvents>(inotifyFd, openUevents(), wake[0], wake[1]);
}

#else

std::unique_ptr<DeviceEvents> systemDeviceEvents() { return nullptr; }

#endif

}  // namespace presence_detail

}  // namespace platform
