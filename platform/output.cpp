#include "platform/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

namespace platform {

long Output::Direct::writeWithin(std::string_view text, std::uint32_t /*ms*/,
                                 std::string& /*error*/) {
  const std::string piece(text);
  if (error_)
    output_.err(piece);
  else
    output_.out(piece);
  return static_cast<long>(text.size());
}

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

long StandardOutput::Timed::writeWithin(std::string_view text, std::uint32_t ms,
                                        std::string& error) {
  // stdio holds nothing here: every piece above is flushed as it is written.
  const std::lock_guard<std::mutex> lock(output_.mutex_);
  return output_.terminal_->writeStandard(which_, text, ms, error);
}

void CapturedOutput::out(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  out_ += text;
}

void CapturedOutput::err(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  err_ += text;
}

namespace {

// All of `text` as far as it goes within `ms`; whether all went.
bool writeNow(Stream& stream, std::string_view text, std::uint32_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!text.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    std::string error;
    const long n = stream.writeWithin(text, static_cast<std::uint32_t>(left) + 1, error);
    if (n < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

QueuedOutput::QueuedOutput(Output& to, Limits limits) : to_(to), limits_(limits) {
  channels_[to_.outStream().channel()].what = "standard output";
  channels_[to_.errStream().channel()].what = "standard error";
  writer_ = std::thread([this] { writerLoop(); });
}

QueuedOutput::~QueuedOutput() { finish(); }

void QueuedOutput::out(const std::string& text) {
  queue(to_.outStream(), "standard output", text, false);
}

void QueuedOutput::err(const std::string& text) {
  queue(to_.errStream(), "standard error", text, false);
}

bool QueuedOutput::outChecked(const std::string& text, std::string& error) {
  if (queue(to_.outStream(), "standard output", text, false)) return true;
  error = "it is not being read";
  return false;
}

void QueuedOutput::frame(const std::string& text) {
  queue(to_.outStream(), "standard output", text, true);
}

bool QueuedOutput::send(Stream& stream, const std::string& what, const std::string& text) {
  return queue(stream, what, text, false);
}

bool QueuedOutput::queue(Stream& stream, const std::string& what, const std::string& text,
                         bool frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (over_) {
    // After the end nothing waits in a queue: it goes now, or not at all.
    lock.unlock();
    return writeNow(stream, text, limits_.waitMs);
  }
  Channel& channel = channels_[stream.channel()];
  if (channel.what.empty()) channel.what = what;
  if (frame) {
    // The channel's last piece, if that is a frame nobody has seen a byte of.
    const auto last = std::find_if(pieces_.rbegin(), pieces_.rend(), [&](const Piece& p) {
      return p.stream->channel() == stream.channel();
    });
    if (last != pieces_.rend() && last->frame && !last->begun) {
      bytes_ = bytes_ - last->text.size() + text.size();
      last->text = text;
      return true;
    }
  }
  if (bytes_ + text.size() > limits_.bytes) {
    if (!frame) ++channel.dropped;
    if (!channel.said) {
      channel.said = true;
      // Beyond the bound: one line, once, so that the person knows.
      const std::string line = "baseloader: " + channel.what +
                               " is not being read; its lines are dropped until it is.\n";
      bytes_ += line.size();
      pieces_.push_back({&to_.errStream(), line});
      changed_.notify_all();
    }
    return false;
  }
  bytes_ += text.size();
  pieces_.push_back({&stream, text, 0, frame});
  changed_.notify_all();
  return true;
}

bool QueuedOutput::pass(std::unique_lock<std::mutex>& lock, std::uint32_t ms) {
  // Each channel's first piece, in the queue's order: a stalled channel
  // holds back only its own.
  std::set<const void*> tried;
  bool progress = false;
  for (std::size_t i = 0; i < pieces_.size() && tried.size() < channels_.size();) {
    Piece& piece = pieces_[i];
    if (!tried.insert(piece.stream->channel()).second) {
      ++i;
      continue;
    }
    piece.begun = true;
    Stream& stream = *piece.stream;
    const std::string rest = piece.text.substr(piece.done);
    lock.unlock();
    std::string error;
    const long n = stream.writeWithin(rest, ms, error);
    lock.lock();
    ms = 0;  // the others are only tried: one wait a pass
    // Only this thread takes pieces away: `i` is still the same piece.
    Piece& written = pieces_[i];
    // A stream that cannot be written at all (a pipe closed) loses it, as a write would.
    const std::size_t taken = n < 0 ? rest.size() : static_cast<std::size_t>(n);
    progress = progress || n != 0;
    written.done += taken;
    bytes_ -= taken;
    if (written.done >= written.text.size())
      pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
  return progress;
}

void QueuedOutput::writerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool progress = true;
  while (true) {
    if (pieces_.empty()) {
      if (ending_) break;
      changed_.wait(lock, [this] { return !pieces_.empty() || ending_; });
      progress = true;
      continue;
    }
    std::uint32_t ms = progress ? 0 : limits_.waitMs;
    if (ending_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= endBy_) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(endBy_ - now);
      ms = std::min(ms, static_cast<std::uint32_t>(left.count()) + 1);
    }
    progress = pass(lock, ms);
    if (progress) changed_.notify_all();
  }
  over_ = true;
  changed_.notify_all();
}

bool QueuedOutput::flush(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] {
    return pieces_.empty() || over_;
  }) && pieces_.empty();
}

void QueuedOutput::finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ending_) return;
    ending_ = true;
    endBy_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits_.endMs);
  }
  changed_.notify_all();
  writer_.join();
  std::vector<std::string> said;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const Piece& piece : pieces_)
      if (!piece.frame) ++channels_[piece.stream->channel()].dropped;
    pieces_.clear();
    bytes_ = 0;
    for (const auto& [key, channel] : channels_) {
      if (channel.dropped == 0) continue;
      said.push_back("baseloader: " + channel.what + " was not read; " +
                     std::to_string(channel.dropped) +
                     (channel.dropped == 1 ? " line was" : " lines were") + " dropped.\n");
    }
  }
  for (const std::string& line : said) writeNow(to_.errStream(), line, limits_.waitMs);
}

}  // namespace platform
