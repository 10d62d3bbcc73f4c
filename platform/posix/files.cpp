// Durable replacement of the merged image file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/posix/posix_platform.h"
#include "platform/posix/record_file.h"

namespace platform {

namespace {

// Why a file of this kind is not read, or nullptr for a regular file.
const char* notRegular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return nullptr;
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a file";
  if (S_ISSOCK(st.st_mode)) return "it is a socket, not a file";
  return "it is a device, not a file";
}

}  // namespace

bool readFileStart(const std::string& path, std::size_t most, std::string& text,
                   std::string& error) {
  // A device is never opened (a serial port's lines would move), and the
  // open does not block, in case a FIFO took the file's place meanwhile.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && notRegular(st) != nullptr) {
    error = notRegular(st);
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const bool known = ::fstat(fd, &st) == 0;
  if (!known || notRegular(st) != nullptr) {
    error = known ? notRegular(st) : std::strerror(errno);
    ::close(fd);
    return false;
  }
  text.resize(most + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return true;
}

// A write past the file size limit (ulimit -f) would otherwise end the
// process with SIGXFSZ, leaving a partial temporary image and no word of why;
// ignored, the write fails with EFBIG and is reported like a full disk.
// Standard output that goes away (`| head`) must not end a load halfway
// either: without SIGPIPE the write fails and the load goes on.
PosixPlatform::PosixPlatform(std::string lockDir) : lockDir_(std::move(lockDir)) {
  // First of all: a standard descriptor closed at start (>&-) would be taken
  // by the next open (the wake pipe, the port) and written to as output.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

std::FILE* PosixPlatform::createNewFile(const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    const int e = errno;
    ::close(fd);
    ::unlink(name.c_str());
    errno = e;
  }
  return file;
}

bool PosixPlatform::syncFile(std::FILE* file) {
  if (file == nullptr) return false;
  if (std::fflush(file) != 0) return false;
  return ::fsync(::fileno(file)) == 0;
}

bool PosixPlatform::replaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  // Make the rename itself durable; a failure here does not undo it.
  const std::size_t slash = to.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

Handle PosixPlatform::openAppendFile(const std::string& path, std::string& error) {
  const int fd = posix::openRecordFile(path, error);
  return fd < 0 ? kInvalidHandle : fd;
}

bool PosixPlatform::appendToFile(Handle file, const std::string& bytes, std::string& error) {
  return posix::appendRecord(file < 0 ? -1 : static_cast<int>(file), bytes, error);
}

bool PosixPlatform::appendAfterLastLine(Handle file, std::uint32_t waitMs, const Compose& compose,
                                        std::string& error) {
  return posix::appendComposed(file < 0 ? -1 : static_cast<int>(file), {}, &compose, waitMs, error);
}

long PosixPlatform::appendWithin(Handle file, const std::string& bytes, std::uint32_t ms,
                                 std::string& error) {
  return posix::appendRecordWithin(file < 0 ? -1 : static_cast<int>(file), bytes, ms, error);
}

bool PosixPlatform::checkAppendFile(const std::string& path, std::string& error) {
  return posix::checkRecordFile(path, error);
}

bool PosixPlatform::namesAppendFile(const std::string& path, Handle file) {
  return posix::namesRecordFile(path, file < 0 ? -1 : static_cast<int>(file));
}

void PosixPlatform::closeAppendFile(Handle file) {
  if (file >= 0) ::close(static_cast<int>(file));
}

std::string PosixPlatform::hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace platform
