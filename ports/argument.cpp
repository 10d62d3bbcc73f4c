#include "ports/argument.h"

#include <climits>
#include <cstring>

namespace {

// The number at the start of `text` as a port number is read; its digits run
// from `digits` to `end` (the same place when there are none).
int scanPortNumber(const char* text, const char*& digits, const char*& end,
                   bool* tooLarge = nullptr) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  digits = p;
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) {
      value = INT_MAX;
      if (tooLarge != nullptr) *tooLarge = true;
    }
  }
  end = p;
  return static_cast<int>(negative ? -value : value);
}

bool isDeviceNamespace(const char* text) { return std::strncmp(text, R"(\\.\)", 4) == 0; }

// White space before COMn is skipped as before a number: " COM3" is COM3, as "COM 3" is.
const char* afterBlanks(const char* text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' ||
         *text == '\v')
    ++text;
  return text;
}

// The text from which the number is read: past "COM" when it starts so.
const char* numberPart(const char* text) {
  const char* p = afterBlanks(text);
  return (p[0] == 'C' || p[0] == 'c') && (p[1] == 'O' || p[1] == 'o') &&
                 (p[2] == 'M' || p[2] == 'm')
             ? p + 3
             : text;
}

}  // namespace

int parsePortNumber(const char* text) {
  const char* digits = nullptr;
  const char* end = nullptr;
  return scanPortNumber(text, digits, end);
}

PortId parsePortArgument(const char* text) {
  PortId port;
  if (std::strchr(text, '/') != nullptr || isDeviceNamespace(text)) {
    port.path = text;
    port.number = 0;
    return port;
  }
  port.number = parsePortNumber(numberPart(text));
  return port;
}

std::string portArgumentNote(const char* text, const PortId& port) {
  if (!port.path.empty()) return {};
  const std::string name = "COM" + std::to_string(port.number);
  if (*text == '\0') return "Note: an empty port argument is read as " + name + ".";
  const char* digits = nullptr;
  const char* end = nullptr;
  scanPortNumber(numberPart(text), digits, end);
  if (end == digits)
    return std::string("Note: \"") + text + "\" holds no port number and is read as " + name + ".";
  if (*end != '\0')
    return std::string("Note: \"") + text + "\" is read as " + name +
           " (the number it begins with).";
  return {};
}

namespace ports {

bool portNumberTooLarge(const char* text) {
  const char* digits = nullptr;
  const char* end = nullptr;
  bool tooLarge = false;
  scanPortNumber(numberPart(text), digits, end, &tooLarge);
  return tooLarge;
}

std::string deviceName(const platform::Platform& os, const PortId& port) {
  return port.path.empty() ? os.comDeviceName(port.number) : port.path;
}

}  // namespace ports
