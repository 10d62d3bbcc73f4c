// The POSIX platform: its parts live in one file per concern beside this one.
#include "platform/posix/posix_platform.h"

namespace platform {

Platform& systemPlatform() {
  static PosixPlatform instance;
  return instance;
}

}  // namespace platform
