// Shared by the fuzz targets: a scratch folder to run in, and a way to stop
// at once when a checked property does not hold.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Reports the property and aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] inline void violated(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "property violated: %s %s\n", what, detail.c_str());
  std::abort();
}
#define CHECK_PROP(cond, detail)            \
  do {                                      \
    if (!(cond)) violated(#cond, (detail)); \
  } while (false)

// Reads the fuzzer's bytes in order; 0 once they run out.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t next16() {
    const std::uint16_t lo = next();
    return static_cast<std::uint16_t>(lo | (next() << 8));
  }
  bool done() const { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A fresh folder under /tmp, made the current one for the whole fuzzing run.
inline void enterScratchFolder(const char* name) {
  std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) violated("mkdtemp", pattern);
  std::filesystem::current_path(pattern);
  static std::filesystem::path made;
  made = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
}
