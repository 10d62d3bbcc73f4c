// The port list, from the COMn DOS device names present.
#include <cstring>
#include <set>

#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace platform::win32 {
namespace {

// "COM" + 1..3 digits, any case, for a port 0..255; -1 for any other name.
int comNumber(const char* name) {
  if (_strnicmp(name, "COM", 3) != 0) return -1;
  const char* digits = name + 3;
  const std::size_t length = std::strlen(digits);
  if (length == 0 || length > 3) return -1;
  int number = 0;
  for (const char* d = digits; *d != '\0'; ++d) {
    if (*d < '0' || *d > '9') return -1;
    number = number * 10 + (*d - '0');
  }
  return number <= 255 ? number : -1;
}

}  // namespace

std::vector<std::string> Win32Platform::listPorts() {
  // Every serial port driver, USB adapters included, publishes a COMn DOS
  // device name while the port is present.
  std::vector<char> names(64 * 1024);
  for (;;) {
    if (QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size())) != 0) break;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (16u << 20)) return {};
    names.resize(names.size() * 2);
  }
  names.push_back('\0');  // the list ends with two NULs; make sure of one more
  std::set<int> numbers;
  for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
    const int number = comNumber(name);
    if (number >= 0) numbers.insert(number);
  }
  std::vector<std::string> ports;
  for (int number : numbers) ports.push_back("COM" + std::to_string(number));
  return ports;
}

}  // namespace platform::win32
