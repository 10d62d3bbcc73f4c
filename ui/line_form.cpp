/*
 * Words a port's load as text lines, one or more for most events. TextForm sends progress lines
 * through line() and traces, warnings and reasons through diagnostic(), both adding the port's
 * prefix. The two derived forms differ in the spinner and the port error line, which TextForm
 * calls as virtual hooks. The free functions at the end build messages that other forms can share.
 */
#include "ui/line_form.h"

#include <cstdio>

#include "load/port_runner.h"
#include "protocol/outcome.h"

namespace ui {

namespace {

// The format must hold exactly one int conversion; text past 63 characters is cut.
std::string format(const char* fmt, int a) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, a);
  return text;
}

}  // namespace

std::string traceLine(std::uint64_t ms, const char* direction, const std::uint8_t* bytes,
                      std::size_t count) {
  // Each byte takes three characters, a space and two hex digits; the 32 cover the time, the
  // direction and the note for an empty reply.
  std::string line(32 + 3 * count, '\0');
  int at = std::snprintf(line.data(), line.size(), "%7llu.%03llu %s",
                         static_cast<unsigned long long>(ms / 1000),
                         static_cast<unsigned long long>(ms % 1000), direction);
  if (count == 0) at += std::snprintf(line.data() + at, line.size() - at, " (nothing)");
  for (std::size_t i = 0; i < count; ++i)
    at += std::snprintf(line.data() + at, line.size() - at, " %02X", bytes[i]);
  // Drops the unused rest of the buffer, and with it the terminator snprintf wrote.
  line.resize(static_cast<std::size_t>(at));
  return line;
}

void TextForm::blockCount(int blocks) { line(format("%d blocks", blocks)); }

void TextForm::blockStarted(int block) { line(format("Block %d", block)); }

void TextForm::trySent(const load::TrySent& sent) {
  if (trace_) diagnostic(traceLine(sent.ms, ">", sent.frame, sent.size));
}

void TextForm::replyGathered(const load::ReplyGathered& reply) {
  if (trace_) diagnostic(traceLine(reply.ms, "<", reply.bytes, reply.size));
}

void TextForm::transactionEnded(const load::TransactionEnded& ended) {
  // Comes before the line, so that in the console form the spinner's carriage return lets the line
  // overwrite it.
  if (ended.progress) spinner();
  char text[64];
  std::snprintf(text, sizeof text, "Write code:%d, try=%d", ended.status, ended.tryNumber);
  line(text);
}

void TextForm::imageUnusable(const std::string& why) { diagnostic(imageUnusableLine(why)); }

void TextForm::transferEnded(int status) { line(format("Error code:%d", status)); }

void TextForm::systemConsole(const std::string& device) {
  diagnostic(systemConsoleWarning(device));
}

// An opening failure gives its reason first and then the form's error line, returning early so the
// reason is not shown twice. An interruption shows no reason. Other outcomes print an
// acknowledgement, if there is one, and then the reason.
void TextForm::finished(const load::PortResult& result) {
  using protocol::Outcome;
  switch (result.outcome) {
    case Outcome::PortError:
      if (!result.reason.empty()) diagnostic(result.reason);
      portErrorLine(result);
      return;
    case Outcome::Interrupted:
      // Block 0 is a real block, so only a negative number means that none was reached.
      line(result.stoppedBlock >= 0
               ? "Load interrupted at block " + std::to_string(result.stoppedBlock)
               : std::string("Load interrupted before the first block"));
      return;
    case Outcome::ImageMissing:
      // The acknowledgement the load reports for an image it could not open.
      line(protocol::ackText(5));
      break;
    default:
      if (result.ack >= 0) line(protocol::ackText(result.ack));
      break;
  }
  if (!result.reason.empty()) diagnostic(result.reason);
}

void ConsoleForm::spinner() {
  static constexpr char kSpinner[] = "/-\\|";
  // The braces make a string of these two characters; parentheses would take the first as a repeat
  // count.
  output_.out(std::string{kSpinner[spinnerIndex_], '\r'});
  ++spinnerIndex_;
  // After the fourth character the index meets the terminator and returns to 0, so it never rests
  // there between calls.
  if (kSpinner[spinnerIndex_] == '\0') spinnerIndex_ = 0;
}

void LineForm::portErrorLine(const load::PortResult& result) { line(portErrorMessage(result)); }

std::string portErrorMessage(const load::PortResult& result) {
  // Built whole: a long device path must not cut the line short.
  return "Error of opening " + result.shown + ", press any key";
}

std::string systemConsoleWarning(const std::string& device) {
  // The kernel writes its messages there, and a login may run on it.
  return "Warning: " + device +
         " is the system console: kernel messages (and a login, if one runs there) share the "
         "line with the load.";
}

// The reason is set in mid-sentence, so it must read on from the file name and bring no full stop.
std::string imageUnusableLine(const std::string& why) {
  return "The image \"r640_ext.mgr\" " + why + "; nothing was sent.";
}

}  // namespace ui
