// What a transfer tells the console, one object per port. The link never
// writes to standard output itself: a single-port run shows it as the plain
// lines and spinner, a several-port run as prefixed lines or a live board.
#pragma once

#include <string>

class LinkConsole {
 public:
  virtual ~LinkConsole() = default;

  virtual void blockCount(int blocks) = 0;
  virtual void blockStarted(int block) = 0;
  // A try got no valid reply and another follows.
  virtual void retry() {}
  // The end of a transaction; `progress` is true when it carries a progress label.
  virtual void writeCode(int status, int tryNumber, bool progress) = 0;
  virtual void errorCode(int status) = 0;
  // A whole line of the run outside the transfer (acknowledgement text, port error).
  virtual void message(const std::string& text) = 0;
  // Diagnostics for standard error: trace lines and reasons.
  virtual void diagnostic(const std::string& text) = 0;
};

// The transfer as console lines; subclasses say where a line goes.
class LineConsole : public LinkConsole {
 public:
  void blockCount(int blocks) override;
  void blockStarted(int block) override;
  void writeCode(int status, int tryNumber, bool progress) override;
  void errorCode(int status) override;
  void message(const std::string& text) override { line(text); }

 protected:
  virtual void line(const std::string& text) = 0;
  virtual void spinner() {}
};

// A single-port run: standard output byte for byte as it has always been.
class PlainConsole final : public LineConsole {
 public:
  void diagnostic(const std::string& text) override;

 protected:
  void line(const std::string& text) override;
  void spinner() override;
};

// One port of several: every line whole, with "PORT: " in front, no spinner.
class PrefixedConsole final : public LineConsole {
 public:
  explicit PrefixedConsole(std::string port) : prefix_(std::move(port) + ": ") {}
  void diagnostic(const std::string& text) override;

 protected:
  void line(const std::string& text) override;

 private:
  std::string prefix_;
};

// The console of a single-port run.
PlainConsole& plainConsole();
