// Durable replacement of the merged image file.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/last_line.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace platform {

bool readFileStart(const std::string& path, std::size_t most, std::string& text,
                   std::string& error) {
  // The wide calls: a name beyond the ANSI code page reaches its file.
  const std::wstring wide = win32::widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = "it is a folder";
    return false;
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = win32::systemMessage(GetLastError());
    return false;
  }
  // A pipe's read would wait for its writer; a device's for the device.
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    CloseHandle(h);
    error = type == FILE_TYPE_PIPE ? "it is a pipe, not a file" : "it is a device, not a file";
    return false;
  }
  text.resize(most + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    DWORD n = 0;
    if (!ReadFile(h, text.data() + got, static_cast<DWORD>(text.size() - got), &n, nullptr)) {
      error = win32::systemMessage(GetLastError());
      CloseHandle(h);
      return false;
    }
    if (n == 0) break;
    got += n;
  }
  CloseHandle(h);
  text.resize(got);
  return true;
}

}  // namespace platform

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

Handle Win32Platform::openAppendFile(const std::string& path, std::string& error) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
  // GENERIC_READ so that the record lock below may be taken, and the last
  // byte read.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = systemMessage(GetLastError());
    return kInvalidHandle;
  }
  // A name that reached a device after all (a console, a port by another
  // name); a pipe opens only while a program serves it, and is taken.
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) {
    CloseHandle(h);
    error = "it is a device, not a file";
    return kInvalidHandle;
  }
  return reinterpret_cast<Handle>(h);
}

bool Win32Platform::checkAppendFile(const std::string& path, std::string& error) {
  const std::wstring wide = widen(path);
  if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD missing = GetLastError();
    if (missing != ERROR_FILE_NOT_FOUND) {
      error = systemMessage(missing);
      return false;
    }
    // Not made by a check: whether it could be shows only when it is.
    const std::size_t slash = path.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const DWORD attributes = GetFileAttributesW(widen(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      error = "its folder " + folder + " does not exist";
      return false;
    }
    return true;
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = systemMessage(GetLastError());
    return false;
  }
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) {
    error = "it is a device, not a file";
    return false;
  }
  return true;
}

namespace {

bool readAt(HANDLE h, std::uint64_t offset, char* data, DWORD size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  return ReadFile(h, data, size, &got, &at) && got == size;
}

bool lastLineOf(HANDLE h, std::uint64_t size, std::string& line, std::string& error) {
  const auto readAtOffset = [h](std::uint64_t offset, char* data, std::size_t count) {
    return readAt(h, offset, data, static_cast<DWORD>(count));
  };
  return lastLineFrom(size, readAtOffset, line, error);
}

// One record at the end of the file, made from its last line under the lock
// when `compose` is given (the lock then waited for, up to `waitMs`).
bool appendAt(HANDLE h, const std::string& bytes, const Files::Compose* compose,
              std::uint32_t waitMs, std::string& error) {
  // Windows appends atomically by itself; Wine does not across processes, so
  // writers also take turns on a lock far past any record, and write at the
  // end they see then.
  OVERLAPPED region{};
  region.OffsetHigh = 0x7FFFFFFF;
  const bool disk = GetFileType(h) == FILE_TYPE_DISK;
  bool locked = false;
  if (compose == nullptr) {
    locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region) != 0;
  } else {
    for (std::uint32_t waited = 0; disk && !locked && waited < waitMs; waited += 10) {
      locked =
          LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &region) != 0;
      if (!locked) Sleep(10);
    }
    if (disk && !locked) {
      error = "another program held the file's lock for " + std::to_string(waitMs / 1000) +
              " s, and a chained record is never written without it";
      return false;
    }
  }
  struct Unlock {
    HANDLE h;
    bool locked;
    OVERLAPPED* region;
    ~Unlock() {
      if (locked) UnlockFileEx(h, 0, 1, 0, region);
    }
  } const unlock{h, locked, &region};
  LARGE_INTEGER size{};
  const bool sized = disk && GetFileSizeEx(h, &size);
  std::string text;
  if (compose != nullptr) {
    std::string last;
    if (sized && !lastLineOf(h, static_cast<std::uint64_t>(size.QuadPart), last, error))
      return false;
    if (!(*compose)(sized ? &last : nullptr, text, error)) return false;
  } else {
    text = bytes;
  }
  // A last line that another program left open would swallow this record.
  if (sized && size.QuadPart > 0) {
    char byte = '\n';
    if (readAt(h, static_cast<std::uint64_t>(size.QuadPart - 1), &byte, 1) && byte != '\n')
      text.insert(0, 1, '\n');
  }
  LARGE_INTEGER zero{};
  SetFilePointerEx(h, zero, nullptr, FILE_END);
  DWORD written = 0;
  const bool wrote =
      WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0;
  const DWORD failure = wrote ? 0 : GetLastError();
  if (wrote && written == text.size()) return true;
  error = !wrote ? systemMessage(failure)
                 : "the file took only " + std::to_string(written) + " of its " +
                       std::to_string(text.size()) + " bytes (is the disk full?)";
  return false;
}

}  // namespace

bool Win32Platform::appendToFile(Handle file, const std::string& bytes, std::string& error) {
  if (file == kInvalidHandle) {
    error = "the file is not open";
    return false;
  }
  return appendAt(toHandle(file), bytes, nullptr, 0, error);
}

bool Win32Platform::appendAfterLastLine(Handle file, std::uint32_t waitMs, const Compose& compose,
                                        std::string& error) {
  if (file == kInvalidHandle) {
    error = "the file is not open";
    return false;
  }
  return appendAt(toHandle(file), {}, &compose, waitMs, error);
}

bool Win32Platform::namesAppendFile(const std::string& path, Handle file) {
  if (file == kInvalidHandle) return false;
  HANDLE open = toHandle(file);
  // A pipe has no file index, and a new open would be another client of it.
  if (GetFileType(open) != FILE_TYPE_DISK) return true;
  BY_HANDLE_FILE_INFORMATION held{};
  if (!GetFileInformationByHandle(open, &held)) return true;
  // No access asked: only the name's identity is looked at, nothing locked
  // or waited on. A file deleted while this process holds it fails here too.
  HANDLE named =
      CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION now{};
  const bool looked = GetFileInformationByHandle(named, &now) != 0;
  CloseHandle(named);
  return looked && now.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
         now.nFileIndexHigh == held.nFileIndexHigh && now.nFileIndexLow == held.nFileIndexLow;
}

void Win32Platform::closeAppendFile(Handle file) {
  if (file != kInvalidHandle) CloseHandle(toHandle(file));
}

std::string Win32Platform::hostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return {};
  return std::string(name, size);
}

}  // namespace platform::win32
