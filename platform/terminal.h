// The person at the console: the live board's terminal and the final key wait.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

enum class KeyWait : std::uint8_t {
  Key,          // one key was taken
  NoConsole,    // nothing to wait on (no terminal, a service, CI)
  Interrupted,  // an interrupt request ended the wait
};

enum class StandardStream : std::uint8_t { Out, Err };

enum class InputRead : std::uint8_t {
  Bytes,    // some came
  Nothing,  // none within the wait
  End,      // standard input has ended, or cannot be read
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
  // Its height in lines; 0 when it is not known.
  virtual int outputRows() { return 0; }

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

  // Writes the start of `bytes` to standard output or error, waiting at most
  // `ms` for room (a pipe nobody reads, a terminal held with Ctrl-S): the
  // bytes written, 0 when no room came, -1 when it cannot be written, with
  // the reason. Here all of it at once, as stdio does.
  virtual long writeStandard(StandardStream stream, std::string_view bytes, std::uint32_t /*ms*/,
                             std::string& error) {
    std::FILE* file = stream == StandardStream::Out ? stdout : stderr;
    const bool whole = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fflush(file) == 0 && whole) return static_cast<long>(bytes.size());
    std::clearerr(file);
    error = "it could not be written";
    return -1;
  }

  // Waits up to `ms` for standard input (less when an interrupt request
  // comes) and adds what came to `bytes`. A thread that reads it this way
  // can be told to stop; here there is none to read.
  virtual InputRead readInput(std::uint32_t /*ms*/, std::string& /*bytes*/) {
    return InputRead::End;
  }
};

}  // namespace platform
