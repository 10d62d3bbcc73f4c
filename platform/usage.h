// The command line as the three programs (baseloader, baseloader-report,
// baseloader-sim) read it: an option split from its "=VALUE", its value
// taken, and a usage error worded and printed one way. Header only, so that
// every program takes it without another library.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace usage {

// "--name=value" as its name and value; any other argument as it is.
struct Option {
  std::string name;
  std::string value;
  bool hasValue = false;  // the value came with "="
};

inline Option splitOption(std::string_view arg) {
  Option o;
  const std::size_t eq = arg.find('=');
  if (arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
    o.name = arg.substr(0, eq);
    o.value = arg.substr(eq + 1);
    o.hasValue = true;
  } else {
    o.name = arg;
  }
  return o;
}

inline std::string unknownOption(std::string_view arg) {
  return std::string("unknown option: ").append(arg);
}
inline std::string needsValue(std::string_view name) {
  return std::string(name).append(" needs a value");
}
inline std::string takesNoValue(std::string_view name) {
  return std::string(name).append(" takes no value");
}

// The value from "=VALUE", else the next argument (argv[i + 1], i moved on);
// false, with the error, when there is none.
inline bool takeValue(Option& o, int argc, const char* const* argv, int& i, std::string& error) {
  if (o.hasValue) return true;
  if (i + 1 >= argc) {
    error = needsValue(o.name);
    return false;
  }
  o.value = argv[++i];
  o.hasValue = true;
  return true;
}

// The two lines of a usage error: what is wrong, and where the usage is (the
// whole usage would bury the error).
inline std::string errorLine(std::string_view program, std::string_view error) {
  return std::string(program).append(": ").append(error);
}
inline std::string tryHelp(std::string_view program) {
  return std::string("Try '").append(program).append(" --help'.");
}
inline std::string errorText(std::string_view program, std::string_view error) {
  return errorLine(program, error).append("\n").append(tryHelp(program)).append("\n");
}

// Both lines on standard error; false when they cannot be written.
inline bool printError(std::string_view program, std::string_view error) {
  const std::string text = errorText(program, error);
  return std::fwrite(text.data(), 1, text.size(), stderr) == text.size() &&
         std::fflush(stderr) == 0;
}

}  // namespace usage
