// Durable replacement of the merged image file.
#include <io.h>

#include <cstdio>

#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace platform::win32 {

bool Win32Platform::syncFile(std::FILE* file) {
  if (file == nullptr || std::fflush(file) != 0) return false;
  return _commit(_fileno(file)) == 0;
}

bool Win32Platform::replaceFile(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace platform::win32
