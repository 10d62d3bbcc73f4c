// Durable replacement of the merged image file.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace platform::win32 {

std::FILE* Win32Platform::createNewFile(const std::string& name) {
  const int fd = _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) {
    const int e = errno;
    _close(fd);
    _unlink(name.c_str());
    errno = e;
  }
  return file;
}

bool Win32Platform::syncFile(std::FILE* file) {
  if (file == nullptr || std::fflush(file) != 0) return false;
  return _commit(_fileno(file)) == 0;
}

bool Win32Platform::replaceFile(const std::string& from, const std::string& to) {
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    const DWORD error = GetLastError();
    const DWORD target = GetFileAttributesA(to.c_str());
    const bool folder = target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY);
    // Windows will not replace a file that is open: another loader in this
    // folder may be reading the image right now, for a few milliseconds.
    if (folder || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        attempt >= 100)
      return false;
    Sleep(10);
  }
}

}  // namespace platform::win32
