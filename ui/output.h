// Where one run's text goes: standard output and standard error, or a
// capture in tests. Several ports print from their own threads through one
// Output, which keeps each piece whole.
#pragma once

#include <mutex>
#include <string>

namespace ui {

class Output {
 public:
  virtual ~Output() = default;
  // Standard output, as it is.
  virtual void out(const std::string& text) = 0;
  // Standard error, as it is; diagnostics and reasons, never the console lines.
  virtual void err(const std::string& text) = 0;

  // Standard output, as it is, and whether all of it was written (false, with
  // the reason, when not): for what must not be lost unsaid.
  virtual bool outChecked(const std::string& text, std::string& error) {
    (void)error;
    out(text);
    return true;
  }

  void line(const std::string& text) { out(text + "\n"); }
  void errorLine(const std::string& text) { err(text + "\n"); }
};

// The process's own standard output and error, flushed at every piece:
// progress must show while the line is slow, and nothing may be lost on a signal.
class StandardOutput final : public Output {
 public:
  void out(const std::string& text) override;
  void err(const std::string& text) override;
  bool outChecked(const std::string& text, std::string& error) override;

 private:
  std::mutex mutex_;
};

// Both streams into strings the caller owns.
class CapturedOutput final : public Output {
 public:
  CapturedOutput(std::string& out, std::string& err) : out_(out), err_(err) {}
  void out(const std::string& text) override;
  void err(const std::string& text) override;

 private:
  std::mutex mutex_;
  std::string& out_;
  std::string& err_;
};

}  // namespace ui
