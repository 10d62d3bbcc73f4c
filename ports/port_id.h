// Which device a port argument names, once parsed: a COM port number, or a
// device path given as it is.
#pragma once

#include <string>

struct PortId {
  int number = 1;
  std::string path;  // used instead of the number when not empty
};
