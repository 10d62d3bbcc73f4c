// Where one run's text goes: standard output and standard error, or a
// capture in tests. Several ports print from their own threads through one
// Output, which keeps each piece whole.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/terminal.h"

namespace platform {

// A stream that a reader may stop taking (a pipe nobody reads, a terminal
// held with Ctrl-S), written a piece at a time and never waited on longer
// than asked.
class Stream {
 public:
  virtual ~Stream() = default;
  // Writes the start of `text`, waiting at most `ms` for room: the bytes
  // written (0 when no room came in time), or -1 when it cannot be written
  // at all, with the reason.
  virtual long writeWithin(std::string_view text, std::uint32_t ms, std::string& error) = 0;
  // Pieces of one channel go out in their order, whatever stream they use.
  virtual const void* channel() const { return this; }
};

class Output {
 public:
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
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

  // The two streams as a writer that must not wait on them sees them; here
  // out() and err() themselves, which take everything at once.
  virtual Stream& outStream() { return outDirect_; }
  virtual Stream& errStream() { return errDirect_; }

  void line(const std::string& text) { out(text + "\n"); }
  void errorLine(const std::string& text) { err(text + "\n"); }

 private:
  class Direct final : public Stream {
   public:
    Direct(Output& output, bool error) : output_(output), error_(error) {}
    long writeWithin(std::string_view text, std::uint32_t ms, std::string& error) override;

   private:
    Output& output_;
    bool error_;
  };
  Direct outDirect_{*this, false};
  Direct errDirect_{*this, true};
};

// The process's own standard output and error, flushed at every piece:
// progress must show while the line is slow, and nothing may be lost on a
// signal. With the terminal's seam, its streams are also written with a
// deadline, for a QueuedOutput.
class StandardOutput final : public Output {
 public:
  explicit StandardOutput(platform::Terminal* terminal = nullptr)
      : outTimed_(*this, platform::StandardStream::Out),
        errTimed_(*this, platform::StandardStream::Err),
        terminal_(terminal) {}
  void out(const std::string& text) override;
  void err(const std::string& text) override;
  bool outChecked(const std::string& text, std::string& error) override;
  Stream& outStream() override {
    if (terminal_ == nullptr) return Output::outStream();
    return outTimed_;
  }
  Stream& errStream() override {
    if (terminal_ == nullptr) return Output::errStream();
    return errTimed_;
  }

 private:
  class Timed final : public Stream {
   public:
    Timed(StandardOutput& output, platform::StandardStream which)
        : output_(output), which_(which) {}
    long writeWithin(std::string_view text, std::uint32_t ms, std::string& error) override;

   private:
    StandardOutput& output_;
    platform::StandardStream which_;
  };
  Timed outTimed_;
  Timed errTimed_;
  platform::Terminal* terminal_;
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

// Text for another Output, queued and written by a thread of its own: a
// caller never waits on a reader. The queue is bounded; what does not fit is
// dropped and said once on standard error. A reader that stops and comes
// back loses nothing while the queue holds.
class QueuedOutput final : public Output {
 public:
  struct Limits {
    std::size_t bytes = 1 << 20;  // queued at most
    std::uint32_t waitMs = 200;   // a stalled stream is waited on so long at a time
    std::uint32_t endMs = 1500;   // what is still queued at the end may take so long
  };
  explicit QueuedOutput(Output& to) : QueuedOutput(to, Limits{}) {}
  QueuedOutput(Output& to, Limits limits);
  ~QueuedOutput() override;

  void out(const std::string& text) override;
  void err(const std::string& text) override;
  // False, with the reason, when it was dropped.
  bool outChecked(const std::string& text, std::string& error) override;
  Stream& outStream() override { return to_.outStream(); }
  Stream& errStream() override { return to_.errStream(); }
  // A board's frame for standard output: it takes the place of a frame of
  // its own not yet begun, so a terminal held for a while gets the latest.
  void frame(const std::string& text);
  // Any other stream (an events file); `what` names it when its text is
  // dropped ("the events file"). False when it was dropped.
  bool send(Stream& stream, const std::string& what, const std::string& text);

  // Waits until what is queued now has gone, at most `ms`; whether it has.
  bool flush(std::uint32_t ms);
  // Writes what is queued within the end's deadline, then gives up on the
  // rest and says so; later text is written at once, as far as it goes.
  void finish();

 private:
  struct Piece {
    Stream* stream;
    std::string text;
    std::size_t done = 0;
    bool frame = false;
    bool begun = false;
  };
  struct Channel {
    std::string what;
    long long dropped = 0;
    bool said = false;
  };
  bool queue(Stream& stream, const std::string& what, const std::string& text, bool frame);
  void writerLoop();
  // One try at each channel's first piece; whether any byte went.
  bool pass(std::unique_lock<std::mutex>& lock, std::uint32_t ms);

  Output& to_;
  Limits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> pieces_;
  std::size_t bytes_ = 0;
  std::map<const void*, Channel> channels_;
  bool ending_ = false;
  bool over_ = false;
  std::chrono::steady_clock::time_point endBy_{};
  std::thread writer_;
};

}  // namespace platform
