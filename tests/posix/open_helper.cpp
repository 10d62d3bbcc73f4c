// Opens a serial device through the POSIX layer and says how it went, so a
// test can try the open as another user (under setpriv); or looks at it the
// way --check does, without opening it; or checks a record file.
// Usage: posix_open_helper DEVICE [LOCK_DIR]   (LOCK_DIR: where the lock files go)
//        posix_open_helper --check DEVICE [LOCK_DIR]
//        posix_open_helper --append-check FILE
// Exit code: 0 opened (and closed again) / ready / would be taken, 1 refused, 2 usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/posix_platform.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--append-check") == 0) {
    platform::PosixPlatform os;
    std::string error;
    const bool ok = os.checkAppendFile(argv[2], error);
    std::printf("%s\n", ok ? "ok" : error.c_str());
    return ok ? 0 : 1;
  }
  const bool check = argc >= 2 && std::strcmp(argv[1], "--check") == 0;
  const int first = check ? 2 : 1;
  if (argc != first + 1 && argc != first + 2) return 2;
  platform::PosixPlatform os =
      argc == first + 2 ? platform::PosixPlatform(argv[first + 1]) : platform::PosixPlatform();
  if (check) {
    const platform::PortCheck result = os.checkDevices({argv[first]}).front();
    for (const std::string& problem : result.problems) std::printf("%s\n", problem.c_str());
    if (result.ready()) std::printf("ready\n");
    return result.ready() ? 0 : 1;
  }
  const platform::Handle h = os.openDevice(argv[1]);
  if (h == platform::kInvalidHandle) {
    std::printf("%s\n", os.lastOpenError().named.c_str());
    return 1;
  }
  os.close(h);
  std::printf("opened\n");
  return 0;
}
