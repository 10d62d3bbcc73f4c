#include "ui/output.h"

#include <cstdio>
#include <mutex>

namespace {
std::string* capture = nullptr;
std::string* errorCapture = nullptr;
// Several ports print from their own threads; each line must stay whole.
std::mutex outputMutex;

void emit(const std::string& text) {
  const std::lock_guard<std::mutex> lock(outputMutex);
  if (capture != nullptr) {
    capture->append(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Progress must show while the line is slow, and nothing may be lost on a signal.
  std::fflush(stdout);
}
}  // namespace

void printLine(const std::string& text) { emit(text + "\n"); }

void printText(const std::string& text) { emit(text); }

void printError(const std::string& text) {
  const std::lock_guard<std::mutex> lock(outputMutex);
  if (errorCapture != nullptr) {
    errorCapture->append(text + "\n");
    return;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void setOutputCapture(std::string* c) { capture = c; }

void setErrorCapture(std::string* c) { errorCapture = c; }
