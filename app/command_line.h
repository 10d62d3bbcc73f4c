// The command line: an optional port and long options, in any order.
#pragma once

#include <string>
#include <vector>

#include "serial/serial_port.h"

struct Options {
  PortId port;                         // the first port given
  std::vector<PortId> ports;           // every port given, in order
  std::vector<std::string> portTexts;  // each as it was written
  bool plain = false;
  std::string reportPath;
  bool noWait = false;
  bool fast = false;
  bool trace = false;
  bool list = false;
  bool help = false;
  bool version = false;
};

// The leading decimal number of a text: white space skipped, an optional sign,
// then digits up to the first non-digit; 0 when there are none. Values too
// large for an int saturate, so they still name no port.
int parsePortNumber(const char* text);

// The port an argument names: a path when it holds '/', COMn in any case, or a number.
PortId parsePortArgument(const char* text);

// False, with the reason, for an unknown option or a missing option value.
bool parseCommandLine(int argc, char** argv, Options& options, std::string& error);

const char* usageText();
