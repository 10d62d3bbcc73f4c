#include "ui/output.h"

#include <cstdio>

namespace ui {

void StandardOutput::out(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Standard output may be gone (a pipe closed early): the load goes on.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void StandardOutput::err(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void CapturedOutput::out(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  out_ += text;
}

void CapturedOutput::err(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  err_ += text;
}

}  // namespace ui
