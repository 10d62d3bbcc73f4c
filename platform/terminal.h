// The person at the console: the live board's terminal and the final key wait.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class KeyWait : std::uint8_t {
  Key,          // one key was taken
  NoConsole,    // nothing to wait on (no terminal, a service, CI)
  Interrupted,  // an interrupt request ended the wait
};

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Standard output as a terminal that takes cursor movement (VT escapes;
  // Windows switches its console into that mode here). False when it is not
  // a terminal or cannot be switched; endLiveOutput restores the mode.
  virtual bool startLiveOutput() = 0;
  virtual void endLiveOutput() = 0;
  // Width of the terminal on standard output, in columns.
  virtual int outputColumns() = 0;

  // Waits for one key press on the console, without echo and without Enter.
  virtual KeyWait waitForKey() = 0;
  // The final wait, by the rules for a person who may not see standard
  // output: no wait at all (NoConsole) when the process is not in the
  // foreground of its terminal (started with & or nohup); when standard
  // output is not the console, the prompt line (already on standard output)
  // is written to the console as well, so the person at it sees why it
  // waits; then one key, as waitForKey.
  virtual KeyWait finalWait(const std::string& prompt) = 0;

  // The keys typed at the console while a board is up (a station's
  // operator): without echo and without Enter, Ctrl-C still an interrupt.
  // False where there is no console to read, or the process is not in its
  // foreground; endKeys gives the console back as it was.
  virtual bool startKeys() { return false; }
  // Waits up to `ms` for keys, less when an interrupt request comes, and
  // returns the bytes typed (empty for none). Only after startKeys.
  virtual std::string readKeys(std::uint32_t /*ms*/) { return {}; }
  virtual void endKeys() {}
};

}  // namespace platform
