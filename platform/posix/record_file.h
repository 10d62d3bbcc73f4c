// The record file on POSIX (--report): opened without ever blocking and only
// when it is a file or a pipe that a program reads, and appended to one whole
// record at a time. Inline, so the simulated platform's real record files
// follow the same rules.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "platform/last_line.h"

namespace platform::posix {

// A descriptor for appending records to `path`, or -1 with the reason;
// without `create`, a file that is not there is not made.
inline int openRecordFile(const std::string& path, std::string& error, bool create = true) {
  // Looked at before it is opened: the open of a serial port raises its
  // modem lines, and that of a FIFO without a reader waits forever.
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? "it is a folder, not a file"
            : S_ISCHR(st.st_mode)
                ? "it is a device (a terminal, a serial port or the like), not a file"
                : "it is not a regular file";
    return -1;
  }
  // A FIFO is opened write-only (read-write would make this its own reader);
  // a file read-write, so that its last byte can be looked at.
  const int access = exists && S_ISFIFO(st.st_mode) ? O_WRONLY : O_RDWR;
  const int kFlags = O_APPEND | (create ? O_CREAT : 0) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.c_str(), access | kFlags, 0644);
  // A file this user may write but not read is still taken, without the look
  // at its last byte.
  if (fd < 0 && errno == EACCES && access == O_RDWR)
    fd = ::open(path.c_str(), O_WRONLY | kFlags, 0644);
  if (fd < 0) {
    error = errno == ENXIO ? "it is a FIFO that no program reads" : std::strerror(errno);
    return -1;
  }
  // Swapped for something else since it was looked at?
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))) {
    ::close(fd);
    error = "it is not a regular file";
    return -1;
  }
  // From here on a pipe whose reader is slow is waited for, as a file is.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Whether openRecordFile would take `path`, leaving nothing behind: a file
// that is there is opened without a byte written and closed; for one that is
// not, its folder must be there and writable by this user (it is not made:
// an empty file left by a check would be a record file nobody asked for).
inline bool checkRecordFile(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const int fd = openRecordFile(path, error, false);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  if (errno != ENOENT) {
    error = std::strerror(errno);
    return false;
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "its folder " + folder + " does not exist";
    return false;
  }
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    error = "it does not exist and cannot be made in " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Whether `path` names what `fd` has open: the same file system and inode.
// A name removed, or given to another file, no longer does.
inline bool namesRecordFile(const std::string& path, int fd) {
  struct stat named {};
  struct stat open {};
  return fd >= 0 && ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// The last line of the file as it stands, without its line feed.
inline bool lastLineOf(int fd, off_t size, std::string& line, std::string& error) {
  const auto readAt = [fd](std::uint64_t offset, char* data, std::size_t count) {
    ssize_t got = -1;
    do got = ::pread(fd, data, count, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(count);
  };
  return lastLineFrom(static_cast<std::uint64_t>(size), readAt, line, error);
}

using ComposeRecord =
    std::function<bool(const std::string* lastLine, std::string& record, std::string& error)>;

// Appends one record in one write. A file whose last line another program
// left open gets a newline first, in the same write, so the record stays a
// line of its own. When only part of it fits, the file is cut back to where
// the record began: never half a line. With `compose`, the record is made
// from the file's last line under the lock, which is waited for up to
// `waitMs` and never gone without. False, with the reason, when the record
// is not in the file.
inline bool appendComposed(int fd, const std::string& given, const ComposeRecord* compose,
                           std::uint32_t waitMs, std::string& error) {
  if (fd < 0) {
    error = "the file is not open";
    return false;
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Another loader's write into the same file may be half done when its last
  // byte is looked at (a write over a page boundary grows the file a page at
  // a time), which would take its record for an unended line. So the look
  // and the write go under a lock every loader takes; without a chain, one
  // not had within a second (a program that holds it for good) is done
  // without.
  bool locked = false;
  for (std::uint32_t tries = 0; regular && !locked && tries < waitMs; ++tries) {
    locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked) ::usleep(1000);
  }
  if (regular && !locked && compose != nullptr) {
    error = "another program held the file's lock for " + std::to_string(waitMs / 1000) +
            " s, and a chained record is never written without it";
    return false;
  }
  struct Unlock {
    int fd;
    bool locked;
    ~Unlock() {
      if (locked) ::flock(fd, LOCK_UN);
    }
  } const unlock{fd, locked};
  if (locked && ::fstat(fd, &st) != 0) st.st_size = 0;
  std::string text;
  if (compose != nullptr) {
    std::string last;
    if (regular && !lastLineOf(fd, st.st_size, last, error)) return false;
    if (!(*compose)(regular ? &last : nullptr, text, error)) return false;
  } else {
    text = given;
  }
  if (regular && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.insert(0, 1, '\n');
  }
  for (;;) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(text.size())) return true;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    // With O_APPEND the offset is now the end of what this write added.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    const bool cut = regular && end >= n && ::ftruncate(fd, end - n) == 0;
    error = "the file took only " + std::to_string(n) + " of its " + std::to_string(text.size()) +
            " bytes (is the disk full?)" + (cut ? "" : "; the file may end in a partial line");
    return false;
  }
}

inline bool appendRecord(int fd, const std::string& record, std::string& error) {
  return appendComposed(fd, record, nullptr, 1000, error);
}

// appendRecord for a writer that must not wait: a FIFO whose reader is slow
// or gone to sleep gets what fits within `ms` (0 bytes when nothing does),
// a file the whole record at once. The bytes written, or -1 with the reason.
inline long appendRecordWithin(int fd, const std::string& record, std::uint32_t ms,
                               std::string& error) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
    return appendRecord(fd, record, error) ? static_cast<long>(record.size()) : -1;
  pollfd p{fd, POLLOUT, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(ms));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
  if (ready < 0) {
    error = std::strerror(errno);
    return -1;
  }
  // This descriptor is ours alone: made non-blocking, a full pipe costs a
  // later try and never a wait. Up to PIPE_BUF bytes go whole or not at all.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const ssize_t n = ::write(fd, record.data(), std::min<std::size_t>(record.size(), PIPE_BUF));
  if (n >= 0) return static_cast<long>(n);
  if (errno == EAGAIN || errno == EINTR) return 0;
  error = std::strerror(errno);
  return -1;
}

}  // namespace platform::posix
