#include "app/driver.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

// The arguments as they were typed, in UTF-8. The ANSI ones that main is
// given have every character outside the code page replaced by a look-alike
// (a full-width ３ by 3), so a port would be read as one thing and recorded as
// another.
std::vector<std::string> typedArguments(int argc, char** argv) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 0; i < count; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), n, nullptr, nullptr);
    text.resize(text.size() - 1);
    args.push_back(std::move(text));
  }
  LocalFree(wide);
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = typedArguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return runLoader(platform::systemPlatform(), static_cast<int>(args.size()), pointers.data());
}
#else
int main(int argc, char** argv) { return runLoader(platform::systemPlatform(), argc, argv); }
#endif
