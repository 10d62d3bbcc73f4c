#include "ui/line_form.h"

#include <cstdio>

#include "load/loader_link.h"
#include "ui/output.h"

namespace {
std::string format(const char* fmt, int a) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, a);
  return text;
}
}  // namespace

void LineConsole::blockCount(int blocks) { line(format("%d blocks", blocks)); }

void LineConsole::blockStarted(int block) { line(format("Block %d", block)); }

void LineConsole::writeCode(int status, int tryNumber, bool progress) {
  if (progress) spinner();
  char text[64];
  std::snprintf(text, sizeof text, "Write code:%d, try=%d", status, tryNumber);
  line(text);
}

void LineConsole::errorCode(int status) { line(format("Error code:%d", status)); }

void PlainConsole::line(const std::string& text) { printLine(text); }

void PlainConsole::spinner() { advanceSpinner(); }

void PlainConsole::diagnostic(const std::string& text) { printError(text); }

void PrefixedConsole::line(const std::string& text) { printLine(prefix_ + text); }

void PrefixedConsole::diagnostic(const std::string& text) { printError(prefix_ + text); }

PlainConsole& plainConsole() {
  static PlainConsole console;
  return console;
}
