// The Win32 platform: its parts live in one file per concern beside this one.
#include "platform/win32/win32_platform.h"

namespace platform {

Platform& systemPlatform() {
  static win32::Win32Platform instance;
  return instance;
}

}  // namespace platform
