// Opens a serial device through the POSIX layer and says how it went, so a
// test can try the open as another user (under setpriv).
// Usage: posix_open_helper DEVICE [LOCK_DIR]   (LOCK_DIR: where the lock files go)
// Exit code: 0 opened (and closed again), 1 refused, 2 usage.
#include <cstdio>

#include "platform/posix/posix_platform.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  platform::PosixPlatform os =
      argc == 3 ? platform::PosixPlatform(argv[2]) : platform::PosixPlatform();
  const platform::Handle h = os.openDevice(argv[1]);
  if (h == platform::kInvalidHandle) {
    std::printf("%s\n", os.lastOpenError().named.c_str());
    return 1;
  }
  os.close(h);
  std::printf("opened\n");
  return 0;
}
