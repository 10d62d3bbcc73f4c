/*
 * Puts the calls that differ by platform behind functions that take UTF-8 on every system. On
 * Windows they turn names into wide characters and refuse device names; elsewhere the bytes pass
 * unchanged.
 */
#include "yield_report/native.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "record/device_name.h"

#ifdef _WIN32
#include <windows.h>
// windows.h after: shellapi.h needs its types.
#include <shellapi.h>
#endif

namespace yield {

#ifdef _WIN32
namespace {

std::string narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The length includes the closing zero: "abc" gives 4, an empty text 1, a failure 0.
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

}  // namespace
#endif

std::vector<std::string> utf8Arguments(int argc, char** argv) {
#ifdef _WIN32
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If Windows cannot split the command line, argv is used as it came.
  if (wide != nullptr) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
    LocalFree(wide);
    return out;
  }
#endif
  return std::vector<std::string>(argv, argv + argc);
}

std::filesystem::path pathOf(const std::string& utf8) {
  // char8_t tells the path that the bytes are UTF-8, whatever the code page.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::FILE* openFile(const std::string& utf8, const char* mode) {
#ifdef _WIN32
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(pathOf(utf8).c_str(), wideMode.c_str());
#else
  return std::fopen(utf8.c_str(), mode);
#endif
}

std::string deviceRefusal(const std::string& path) {
#ifdef _WIN32
  if (const std::string device = windowsDeviceName(path); !device.empty())
    return "\"" + device + "\" names a device on Windows, not a file";
#else
  static_cast<void>(path);
#endif
  return {};
}

void returnFreedMemory() {
#ifdef __GLIBC__
  // The 0 asks for no spare room to be kept at the top of the heap.
  malloc_trim(0);
#endif
}

}  // namespace yield
