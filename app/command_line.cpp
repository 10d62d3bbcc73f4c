#include "app/command_line.h"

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

bool parseCommandLine(int argc, char** argv, Options& options, std::string& error) {
  bool portSeen = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--", 2) == 0) {
      if (std::strcmp(arg, "--no-wait") == 0) {
        options.noWait = true;
      } else if (std::strcmp(arg, "--fast") == 0) {
        options.fast = true;
      } else if (std::strcmp(arg, "--trace") == 0) {
        options.trace = true;
      } else if (std::strcmp(arg, "--list") == 0) {
        options.list = true;
      } else if (std::strcmp(arg, "--json") == 0) {
        options.json = true;
      } else if (std::strcmp(arg, "--help") == 0) {
        options.help = true;
      } else if (std::strcmp(arg, "--version") == 0) {
        options.version = true;
      } else if (std::strcmp(arg, "--plain") == 0) {
        options.plain = true;
      } else if (std::strncmp(arg, "--report=", 9) == 0) {
        options.reportPath = arg + 9;
        if (options.reportPath.empty()) {
          error = "--report needs a file name";
          return false;
        }
      } else if (std::strcmp(arg, "--report") == 0) {
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
          error = "--report needs a file name";
          return false;
        }
        options.reportPath = argv[++i];
      } else {
        error = std::string("unknown option: ") + arg;
        return false;
      }
    } else if (std::strcmp(arg, "-h") == 0) {
      options.help = true;
    } else if (arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      // Never a port: taken as one, a mistyped option would write the image
      // and open a port.
      error = std::string("unknown option: ") + arg;
      return false;
    } else {
      // Two or more ports make a several-port run.
      PortSelector selector;
      if (!parsePortSelector(arg, selector, error)) return false;
      const PortId port = parsePortArgument(arg);
      if (port.path.empty() && selector.kind == PortSelector::Kind::None) {
        // Saturated, it would name a port that was never written: COM2147483647.
        const char* digits = nullptr;
        const char* end = nullptr;
        bool tooLarge = false;
        scanPortNumber(numberPart(arg), digits, end, &tooLarge);
        if (tooLarge) {
          error = std::string("port number too large: ") + arg;
          return false;
        }
      }
      const std::string note =
          selector.kind == PortSelector::Kind::None ? portArgumentNote(arg, port) : "";
      if (!portSeen) {
        options.port = port;
        options.portNote = note;
      }
      options.portNotes.push_back(note);
      options.ports.push_back(port);
      options.portTexts.emplace_back(arg);
      options.portSelectors.push_back(selector);
      portSeen = true;
    }
  }
  if (options.json && !options.list) {
    error = "--json goes with --list";
    return false;
  }
  return true;
}

const char* usageText() {
  return "Usage: baseloader [PORT...] [--no-wait] [--fast] [--trace] [--plain] [--report FILE]\n"
         "                  [--help] [--version]\n"
         "       baseloader --list [--json]\n"
         "Assembles r640_ext.mgr from header.mgr and footer.mgr in the current folder\n"
         "and loads it into the device on the serial port, or on several at once.\n"
         "  PORT       COM port number (default 1), COMn, or a device path such as /dev/ttyUSB0;\n"
         "             usb:VVVV:PPPP[:SERIAL] the one USB adapter with those ids (hex),\n"
         "             auto the only USB serial port present; up to 64 ports, each loaded on its "
         "own\n"
         "  --no-wait  do not wait for a key at the end (for scripts)\n"
         "  --fast     end each reply as soon as it is complete (about 64 ms a block\n"
         "             instead of about 1.1 s)\n"
         "  --trace    show every frame sent and reply received on standard error\n"
         "  --plain    with several ports, one line at a time even on a terminal\n"
         "  --report FILE  append one JSON line per port and run to FILE\n"
         "  --list     list the serial ports of this machine and exit: name, description,\n"
         "             USB id and serial number, stable names; --json as a JSON array\n"
         "  --help, -h show this text and exit\n"
         "  --version  show the version and exit\n"
         "Exit codes: 0 loaded, 1 port cannot be opened, 2 transfer failed,\n"
         "3 device refused a block, 4 image problem, 64 bad usage,\n"
         "73 report file cannot be opened, 74 loaded but a record could not be written,\n"
         "128 + the signal number when interrupted (130 Ctrl-C, 143 SIGTERM).\n";
}
