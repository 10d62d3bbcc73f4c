// What the library throws for a mistake the programs would refuse: the same
// words, and the exit code the program would end with.
#pragma once

#include <stdexcept>
#include <string>

namespace baseloader {

class Error : public std::runtime_error {
 public:
  enum class Kind {
    Usage,  // a malformed argument or option (the programs' exit 64)
    Image,  // the image cannot be assembled or is unusable (exit 4)
    Port,   // a port that cannot be had (exit 1)
    File,   // a record file that cannot be opened (exit 73)
  };
  Error(Kind kind, int exitCode, const std::string& what)
      : std::runtime_error(what), kind_(kind), exitCode_(exitCode) {}
  Kind kind() const noexcept { return kind_; }
  int exitCode() const noexcept { return exitCode_; }

 private:
  Kind kind_;
  int exitCode_;
};

// "1.0.0+g1234abc": the version the records carry.
std::string version();

}  // namespace baseloader
