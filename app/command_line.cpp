#include "app/command_line.h"

#include <algorithm>
#include <cstring>

#include "server/listen.h"
#include "station/station_file.h"

namespace {

// A whole decimal number from `low` to `high`, nothing around it.
bool wholeNumber(const char* text, long long low, long long high, long long& out) {
  // An empty text has no digit to refuse in the loop below and would otherwise count as 0, which a
  // range starting at 0 accepts. A missing option value arrives here as such an empty text.
  if (*text == '\0') return false;
  long long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so `value` is at most `high` before the next multiplication and a
    // long digit run cannot overflow. With high 1000, "1001" goes 1, 10, 100, 1001 and is refused
    // at the last digit. `out` is written only on success.
    if (value > high) return false;
  }
  if (value < low) return false;
  out = value;
  return true;
}

}  // namespace

bool addTag(const std::string& text, std::vector<std::pair<std::string, std::string>>& tags,
            std::string& error) {
  // The first '=' splits the text, so "a=b=c" is key "a" with value "b=c". A '=' at the very end
  // gives an empty value, which is accepted.
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) {
    error = "--tag " + text + ": give KEY=VALUE";
    return false;
  }
  std::string key = text.substr(0, equals);
  if (!station::validTagKey(key)) {
    error = "--tag " + text + ": a key is 1 to " + std::to_string(station::kMaxTagKey) +
            " of A-Z a-z 0-9 _ . -";
    return false;
  }
  // Keys are compared exactly, case included. A repeated key is an error rather than a
  // replacement, so each key in `tags` stays unique, as mergeTags expects when it looks for one
  // entry per key.
  if (std::ranges::any_of(tags, [&key](const auto& tag) { return tag.first == key; })) {
    error = "--tag " + key + " is given twice";
    return false;
  }
  tags.emplace_back(std::move(key), text.substr(equals + 1));
  return true;
}

std::vector<std::pair<std::string, std::string>> mergeTags(
    const std::vector<std::pair<std::string, std::string>>& file,
    const std::vector<std::pair<std::string, std::string>>& commandLine) {
  // The lists are searched linearly and returned in their own order; a map would lose that order.
  // For example, file tags a=1, b=2 with command-line tags b=3, c=4 merge to a=1, b=3, c=4.
  auto find = [](const auto& tags, const std::string& key) {
    return std::ranges::find_if(tags, [&key](const auto& tag) { return tag.first == key; });
  };
  std::vector<std::pair<std::string, std::string>> merged;
  for (const auto& tag : file) {
    const auto given = find(commandLine, tag.first);
    merged.push_back(given == commandLine.end() ? tag : *given);
  }
  // Keys the file also has were already placed by the loop above with the command line's value;
  // adding them here would record them twice.
  for (const auto& tag : commandLine)
    if (find(file, tag.first) == file.end()) merged.push_back(tag);
  return merged;
}

namespace {

// One argument that begins with '-' and a non-digit (argv[i]; a value it takes
// moves i on). Never a port: taken as one, a mistyped option would write the
// image and open a port.
bool parseOption(int argc, char** argv, int& i, Options& options, std::string& error) {
  const char* arg = argv[i];
  struct Flag {
    const char* name;
    bool Options::*field;
  };
  static constexpr Flag kFlags[] = {
      {"--no-wait", &Options::noWait}, {"--fast", &Options::fast},
      {"--trace", &Options::trace},    {"--list", &Options::list},
      {"--json", &Options::json},      {"--help", &Options::help},
      {"-h", &Options::help},          {"--version", &Options::version},
      {"-V", &Options::version},       {"--plain", &Options::plain},
      {"--check", &Options::check},
  };
  for (const Flag& flag : kFlags) {
    if (std::strcmp(arg, flag.name) == 0) {
      options.*flag.field = true;
      return true;
    }
  }
  if (std::strncmp(arg, "--tag=", 6) == 0 || std::strcmp(arg, "--tag") == 0) {
    if (arg[5] != '=' && i + 1 >= argc) {
      error = "--tag needs KEY=VALUE";
      return false;
    }
    return addTag(arg[5] == '=' ? arg + 6 : argv[++i], options.tags, error);
  }
  if (std::strcmp(arg, "--watch") == 0) {
    options.watch = true;
    return true;
  }
  // The options that take a value, as --NAME=VALUE or --NAME VALUE.
  static constexpr const char* kValued[] = {"--report",     "--station",    "--next",
                                            "--quarantine", "--count",      "--events",
                                            "--listen",     "--token-file", "--allow-host"};
  const char* name = nullptr;
  const char* value = nullptr;
  for (const char* option : kValued) {
    const std::size_t n = std::strlen(option);
    if (std::strncmp(arg, option, n) == 0 && arg[n] == '=') {
      name = option;
      value = arg + n + 1;
    } else if (std::strcmp(arg, option) == 0) {
      name = option;
      value = i + 1 < argc ? argv[++i] : "";
    }
  }
  if (name == nullptr) {
    error = std::string("unknown option: ") + arg;
    return false;
  }
  const std::string option = name;
  if (option == "--listen") {
    server::ListenAddress listen;
    if (!server::parseListen(value, listen, error)) return false;
    options.listen = value;
    return true;
  }
  if (option == "--token-file") {
    if (*value == '\0') {
      error = "--token-file needs a file name";
      return false;
    }
    options.tokenFile = value;
    return true;
  }
  if (option == "--allow-host") {
    if (*value == '\0') {
      error = "--allow-host needs a host name";
      return false;
    }
    options.allowHosts.emplace_back(value);
    return true;
  }
  if (option == "--report" || option == "--station" || option == "--events") {
    if (*value == '\0') {
      error = option + " needs a file name";
      return false;
    }
    if (option == "--report") options.reportPath = value;
    if (option == "--events") options.eventsPath = value;
    if (option == "--station") {
      options.stationFile = value;
      options.watch = true;
    }
    return true;
  }
  if (option == "--next") {
    if (std::strcmp(value, "unplug") != 0 && std::strcmp(value, "key") != 0) {
      error = std::string("--next takes unplug or key, not \"") + value + "\"";
      return false;
    }
    options.next = value;
    return true;
  }
  long long number = 0;
  if (option == "--quarantine") {
    if (!wholeNumber(value, 0, 1000, number)) {
      error = std::string("--quarantine takes a number of failed units from 0 to 1000, not \"") +
              value + "\"";
      return false;
    }
    options.quarantine = static_cast<int>(number);
    return true;
  }
  if (!wholeNumber(value, 1, 1000000000, number)) {
    error =
        std::string("--count takes a number of units from 1 to 1000000000, not \"") + value + "\"";
    return false;
  }
  options.count = number;
  return true;
}

// Whether the run is a station's, known before any port is read: its
// arguments are slots, not ports.
bool watchRequested(int argc, char** argv) {
  // The whole command line is searched up to "--", since a slot may stand before the option that
  // makes it one: in "A=/dev/ttyUSB0 --watch" the first argument must already be kept as a slot.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) return false;
    if (std::strcmp(arg, "--watch") == 0 || std::strcmp(arg, "--station") == 0 ||
        std::strncmp(arg, "--station=", 10) == 0)
      return true;
  }
  return false;
}

}  // namespace

bool parseCommandLine(int argc, char** argv, Options& options, std::string& error) {
  bool optionsEnded = false;
  const bool watch = watchRequested(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!optionsEnded && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      // "--" ends the options: every argument after it is a port.
      if (std::strcmp(arg, "--") == 0) {
        optionsEnded = true;
      } else if (!parseOption(argc, argv, i, options, error)) {
        return false;
      }
      continue;
    }
    // A station's slots are read once the station file is merged in.
    if (watch) {
      options.slotTexts.emplace_back(arg);
      continue;
    }
    // Two or more ports make a several-port run.
    ports::Argument argument;
    if (!ports::readArgument(arg, argument, error)) return false;
    const PortId& port = argument.port;
    const std::string& note = argument.note;
    if (options.ports.empty()) {
      options.port = port;
      options.portNote = note;
    }
    options.portNotes.push_back(note);
    options.ports.push_back(port);
    options.portTexts.emplace_back(arg);
    options.portSelectors.push_back(argument.selector);
  }
  if (options.json && !options.list) {
    error = "--json goes with --list";
    return false;
  }
  if (options.check && options.list) {
    error = "--check goes with ports, not with --list";
    return false;
  }
  if (!options.watch) {
    const char* stationOnly = options.next                  ? "--next"
                              : options.quarantine          ? "--quarantine"
                              : options.count               ? "--count"
                              : options.eventsPath          ? "--events"
                              : options.listen              ? "--listen"
                              : !options.tokenFile.empty()  ? "--token-file"
                              : !options.allowHosts.empty() ? "--allow-host"
                                                            : nullptr;
    if (stationOnly != nullptr) {
      error = std::string(stationOnly) + " goes with --watch or --station";
      return false;
    }
  } else if (options.list) {
    error = "--list does not go with --watch";
    return false;
  }
  return true;
}

std::vector<std::string> resolvePorts(platform::Platform& os, Options& options) {
  const std::vector<ports::Resolved> resolved = ports::resolveAll(os, options.portTexts);
  std::vector<std::string> unresolved(options.ports.size());
  for (std::size_t i = 0; i < resolved.size() && i < options.ports.size(); ++i) {
    // A port given as it is stays as parsed.
    if (options.portSelectors[i].kind == PortSelector::Kind::None) continue;
    options.ports[i] = resolved[i].port;
    unresolved[i] = resolved[i].unresolved;
  }
  if (!options.ports.empty()) options.port = options.ports[0];
  return unresolved;
}

// Only prints; the exit code is left to the caller, which returns kExitUsage.
void printUsageError(ui::Output& output, const std::string& error) {
  output.errorLine("baseloader: " + error);
  output.errorLine("Try 'baseloader --help'.");
}

const char* usageText() {
  return "Usage: baseloader [OPTION...] [--] [PORT...]\n"
         "       baseloader --watch [OPTION...] SLOT...\n"
         "       baseloader --station FILE [OPTION...] [SLOT...]\n"
         "       baseloader --check [OPTION...] [--] [PORT...]\n"
         "       baseloader --list [--json]\n"
         "Assembles r640_ext.mgr from header.mgr and footer.mgr in the current folder\n"
         "and loads it into the device on the serial port, or on several at once.\n"
         "  PORT           a device path such as /dev/ttyUSB0; usb:VVVV:PPPP[:SERIAL],\n"
         "                 the one USB adapter with those ids (hex); loc:LOCATION, the USB\n"
         "                 port plugged in there (as --list shows it); auto, the only USB\n"
         "                 serial port; or a COM port number n or COMn (default 1: COM1,\n"
         "                 on Linux /dev/ttyS0); up to 64 ports, each loaded on its own\n"
         "  --no-wait      do not wait for a key at the end (for scripts)\n"
         "  --fast         end each reply as soon as it is complete (about 64 ms a block\n"
         "                 instead of about 1.1 s)\n"
         "  --trace        show every frame sent and reply received on standard error\n"
         "  --plain        with several ports or a station, one line at a time even on a\n"
         "                 terminal\n"
         "  --report=FILE, --report FILE\n"
         "                 append one JSON line per port and run to FILE\n"
         "  --tag=KEY=VALUE, --tag KEY=VALUE\n"
         "                 add KEY=VALUE to the tags of every record of the run (any\n"
         "                 number; a key is 1 to 64 of A-Z a-z 0-9 _ . -, each once)\n"
         "  --check        send nothing, open no port: assemble the image, look at the\n"
         "                 report file, and tell for each port whether a load could\n"
         "                 start on it now (present, may be opened, free); exit 0 if\n"
         "                 so on every port, 1 if not, with one line per problem\n"
         "  --watch        a loading station: each SLOT (NAME=PORT, or PORT) loads a unit\n"
         "                 whenever its port appears, until Ctrl-C; up to 64 slots; the\n"
         "                 inputs are read once, at the start\n"
         "  --station FILE\n"
         "                 the station's slots and options from a TOML file (implies\n"
         "                 --watch; the command line wins)\n"
         "  --next unplug|key\n"
         "                 a station's next unit: its port appears anew (unplug, the\n"
         "                 default), or the operator says so (key: the slot's key on the\n"
         "                 board, or its name as a line on standard input)\n"
         "  --quarantine N\n"
         "                 a slot stops after N failed units in a row until cleared (3;\n"
         "                 0: never)\n"
         "  --count N      the station ends after N units loaded in all\n"
         "  --events FILE  append the station's events as JSON Lines to FILE (-: standard\n"
         "                 output)\n"
         "  --listen [ADDR:]PORT\n"
         "                 serve the station over HTTP: its status, events and commands\n"
         "                 (PORT alone: 127.0.0.1; IPv6 as [::1]:8080); commands need\n"
         "                 the token, another address needs --token-file\n"
         "  --token-file FILE\n"
         "                 the server's bearer token, the file's first line (only its\n"
         "                 owner may read it); without it a new one is made\n"
         "  --allow-host NAME\n"
         "                 one more name the server answers to in Host (any number)\n"
         "  --list         list the serial ports of this machine and exit: name,\n"
         "                 description, USB id and serial number, stable names\n"
         "  --json         with --list: the same as a JSON array\n"
         "  --             end of the options: every argument after it is a port\n"
         "  -h, --help     show this text and exit\n"
         "  -V, --version  show the version and exit\n"
         "Exit codes: 0 loaded, 1 port cannot be opened, 2 transfer failed,\n"
         "3 device refused a block, 4 image problem, 64 bad usage,\n"
         "73 report file cannot be opened, 74 loaded but a record could not be written;\n"
         "interrupted: 128 + the signal number, 129 SIGHUP, 130 SIGINT (Ctrl-C),\n"
         "131 SIGQUIT, 143 SIGTERM.\n"
         "The whole reference: man baseloader\n";
}
