#include "ui/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ui {

void StandardOutput::out(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Standard output may be gone (a pipe closed early): the load goes on.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool StandardOutput::outChecked(const std::string& text, std::string& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  errno = 0;
  const bool whole = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // What stdio still holds is written now or reported now, not later with another's text.
  const bool flushed = std::fflush(stdout) == 0;
  if (whole && flushed) return true;
  error = errno != 0 ? std::strerror(errno) : "standard output took only part of it";
  std::clearerr(stdout);
  return false;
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
