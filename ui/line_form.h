// A port's load as console lines: the single-port console form (the lines
// and spinner, byte for byte as they have always been) and the line form of
// a several-port run (each line whole, "PORT: " in front, no spinner).
#pragma once

#include <string>

#include "load/events.h"
#include "ui/output.h"

namespace ui {

class TextForm : public load::PortObserver {
 public:
  // `prefix` goes before every line; `trace` shows every frame and reply.
  TextForm(Output& output, std::string prefix, bool trace)
      : output_(output), prefix_(std::move(prefix)), trace_(trace) {}

  void blockCount(int blocks) override;
  void blockStarted(int block) override;
  void trySent(const load::TrySent& sent) override;
  void replyGathered(const load::ReplyGathered& reply) override;
  void transactionEnded(const load::TransactionEnded& ended) override;
  void imageUnusable(const std::string& why) override;
  void transferEnded(int status) override;
  void systemConsole(const std::string& device) override;
  void finished(const load::PortResult& result) override;

  // A line for standard error, as this form shows it (a note on the port argument).
  void diagnostic(const std::string& text) { output_.errorLine(prefix_ + text); }

 protected:
  void line(const std::string& text) { output_.line(prefix_ + text); }
  virtual void spinner() {}
  // The port would not open: the line that says so, where this form shows it.
  virtual void portErrorLine(const load::PortResult& /*result*/) {}
  Output& output_;

 private:
  std::string prefix_;
  bool trace_;
};

// A single-port run. The port error line is its final prompt, shown by the run.
class ConsoleForm final : public TextForm {
 public:
  ConsoleForm(Output& output, bool trace) : TextForm(output, {}, trace) {}

 protected:
  // One character of "/-\|" and a carriage return; the next line overwrites it.
  void spinner() override;

 private:
  int spinnerIndex_ = 0;
};

// One port of several.
class LineForm final : public TextForm {
 public:
  LineForm(Output& output, const std::string& port, bool trace)
      : TextForm(output, port + ": ", trace) {}

 protected:
  void portErrorLine(const load::PortResult& result) override;
};

// A --trace line: "   12.345 > 49 18 ...", seconds and milliseconds since
// the line opened, the direction, the bytes.
std::string traceLine(std::uint64_t ms, const char* direction, const std::uint8_t* bytes,
                      std::size_t count);

// "Error of opening COMn, press any key" (or the path, or the port as given).
std::string portErrorMessage(const load::PortResult& result);
// The lines for standard error that every form shows, the board after it is done.
std::string systemConsoleWarning(const std::string& device);
std::string imageUnusableLine(const std::string& why);

}  // namespace ui
