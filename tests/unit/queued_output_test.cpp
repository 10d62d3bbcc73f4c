// Output through the queue: whoever writes never waits on a reader, a
// reader that stops and comes back loses nothing while the queue holds,
// and what does not fit is dropped and said once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "ui/output.h"

namespace {

// A stream whose reader takes nothing until the test opens it.
class GatedStream final : public ui::Stream {
 public:
  explicit GatedStream(bool open) : open_(open) {}
  long writeWithin(std::string_view text, std::uint32_t ms, std::string& /*error*/) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return open_; })) return 0;
    // A reader that takes a little at a time.
    const std::size_t n = std::min<std::size_t>(text.size(), 7);
    text_.append(text.substr(0, n));
    changed_.notify_all();
    return static_cast<long>(n);
  }
  void open() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Until `piece` has come; a guard against a hang, never a timing.
  bool waitFor(const std::string& piece) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return text_.find(piece) != std::string::npos; });
  }
  std::string text() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_;
  std::string text_;
};

class Gated final : public ui::Output {
 public:
  void out(const std::string& text) override {
    ADD_FAILURE() << "written past the queue: " << text;
  }
  void err(const std::string& text) override {
    ADD_FAILURE() << "written past the queue: " << text;
  }
  ui::Stream& outStream() override { return outStream_; }
  ui::Stream& errStream() override { return errStream_; }
  GatedStream outStream_{false};
  GatedStream errStream_{true};
};

TEST(QueuedOutput, AReaderThatStopsHoldsNobodyAndLosesNothingWhenItReadsAgain) {
  Gated target;
  ui::QueuedOutput output(target);
  std::string all;
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "S1: line " + std::to_string(i);
    all += line + "\n";
    output.line(line);
  }
  std::string error;
  EXPECT_TRUE(output.outChecked("{\"event\":\"ended\"}\n", error)) << error;
  all += "{\"event\":\"ended\"}\n";
  // Standard error goes on while standard output is not read.
  output.errorLine("S2: a reason");
  EXPECT_TRUE(target.errStream_.waitFor("S2: a reason\n"));
  EXPECT_EQ(target.outStream_.text(), "");

  target.outStream_.open();
  EXPECT_TRUE(output.flush(20000));
  EXPECT_EQ(target.outStream_.text(), all) << "every line, in order";
  output.finish();
  EXPECT_EQ(target.errStream_.text(), "S2: a reason\n") << "nothing dropped, nothing said";
}

TEST(QueuedOutput, WhatDoesNotFitIsDroppedAndSaidOnceAndTheEndDoesNotWait) {
  Gated target;
  ui::QueuedOutput output(target, {100, 20, 50});
  for (int i = 0; i < 10; ++i) output.out("123456789\n");  // 100 bytes: all that fits
  std::string error;
  EXPECT_FALSE(output.outChecked("123456789\n", error));
  EXPECT_EQ(error, "it is not being read");
  const std::string notice =
      "baseloader: standard output is not being read; its lines are dropped until it is.\n";
  EXPECT_TRUE(target.errStream_.waitFor(notice));
  // Nobody reads to the end: the end gives up after its short wait.
  output.finish();
  EXPECT_EQ(target.outStream_.text(), "");
  EXPECT_EQ(target.errStream_.text(),
            notice + "baseloader: standard output was not read; 11 lines were dropped.\n");
}

TEST(QueuedOutput, ABoardFrameTakesThePlaceOfOneNotYetBegun) {
  Gated target;
  ui::QueuedOutput output(target);
  output.out("\x1b[?25l");
  output.frame("frame 1");
  output.frame("frame 2");
  output.frame("frame 3");
  target.outStream_.open();
  EXPECT_TRUE(output.flush(20000));
  EXPECT_EQ(target.outStream_.text(), "\x1b[?25lframe 3");
  // Not past what came after it.
  output.frame("frame 4");
  output.out("\x1b[?25h");
  output.frame("frame 5");
  EXPECT_TRUE(output.flush(20000));
  EXPECT_EQ(target.outStream_.text(), "\x1b[?25lframe 3frame 4\x1b[?25hframe 5");
  output.finish();
  EXPECT_EQ(target.errStream_.text(), "");
}

}  // namespace
