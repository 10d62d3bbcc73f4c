// The names Windows takes for a device, whatever the folder or extension:
// header only, so that the yield report refuses them as the loader does
// without a library of the loader's.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace device_name_detail {

inline bool sameLetters(const std::string& text, const char* word) {
  if (text.size() != std::strlen(word)) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

inline bool isDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ¹, ² or ³ in UTF-8: Windows takes these for a device's number too (COM¹).
inline bool superscriptDigit(const std::string& text) {
  return text == "\xC2\xB9" || text == "\xC2\xB2" || text == "\xC2\xB3";
}

}  // namespace device_name_detail

// A file name that Windows takes for a device (COM4, com4.jsonl, LPT1:, COM¹, NUL,
// \\.\COM4, ...), in any case: that name, or empty for a name of a file.
inline std::string windowsDeviceName(const std::string& path) {
  using namespace device_name_detail;
  // \\.\ and \\?\ reach the device namespace: anything there but a named pipe.
  if (path.size() > 4 && path[0] == '\\' && path[1] == '\\' && (path[2] == '.' || path[2] == '?') &&
      path[3] == '\\') {
    std::string rest = path.substr(4);
    if (rest.size() > 5 && sameLetters(rest.substr(0, 5), "PIPE\\")) return {};
    if (path[2] == '.') return rest;
  }
  const std::size_t slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The device is the part before any extension or colon, blanks and dots after it ignored.
  if (const std::size_t end = name.find_first_of(".:"); end != std::string::npos) name.resize(end);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"})
    if (sameLetters(name, device)) return name;
  if (name.size() > 3 &&
      (sameLetters(name.substr(0, 3), "COM") || sameLetters(name.substr(0, 3), "LPT")) &&
      (isDigits(name.substr(3)) || superscriptDigit(name.substr(3))))
    return name;
  return {};
}
