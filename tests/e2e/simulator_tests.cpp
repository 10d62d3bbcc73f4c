// The simulator program's own promises, with the test as the loader: the
// line is raw from the start, and each way a run ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "harness.h"

namespace {

using e2e::Bytes;

class Simulator : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/baseloader-sim.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    std::filesystem::remove_all(dir_);
  }

  void start(std::vector<std::string> options) {
    std::vector<std::string> argv = {SIM_PATH, "--out", dir_ + "/received.bin"};
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_TRUE(sim_.start(argv, dir_));
    pty_ = sim_.readLine(5000);
    ASSERT_EQ(pty_.rfind("/dev/", 0), 0u) << pty_;
  }

  void openLine() {
    fd_ = open(pty_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd_, 0);
  }

  // Sends a block request for `block` and returns the reply gathered within 2 s.
  Bytes transact(int block, const Bytes& data) {
    Bytes f = {0x49, 0x18, 1, 0, 0x44, 0, static_cast<std::uint8_t>(block), 0};
    f.insert(f.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (auto b : f) sum += b;
    f.push_back(static_cast<std::uint8_t>(sum));
    EXPECT_EQ(write(fd_, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    Bytes reply;
    const std::uint64_t until = e2e::nowMs() + 2000;
    while (reply.size() < 7 && e2e::nowMs() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        std::uint8_t buf[64];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) reply.insert(reply.end(), buf, buf + n);
      }
    }
    return reply;
  }

  std::string dir_;
  std::string pty_;
  int fd_ = -1;
  e2e::Process sim_;
};

bool isRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  return (t.c_lflag & (ISIG | ICANON | ECHO | IEXTEN)) == 0 &&
         (t.c_iflag & (IXON | ICRNL | INLCR | ISTRIP)) == 0 && (t.c_oflag & OPOST) == 0 &&
         (t.c_cflag & CSIZE) == CS8;
}

// Before any loader sets the line up, and after one opened and closed it
// (as the loader's port probe does), no byte can become a signal.
TEST_F(Simulator, LineIsRawFromTheStartAndStaysSo) {
  start({});
  openLine();
  EXPECT_TRUE(isRaw(fd_));
  close(fd_);
  openLine();
  EXPECT_TRUE(isRaw(fd_));
  sim_.signal(SIGTERM);
  EXPECT_EQ(sim_.wait(5000).exitCode, 0);
}

// One run per simulator: the loader's close ends it.
TEST_F(Simulator, EndsWhenTheLoaderClosesTheLine) {
  start({"--idle", "60000"});
  openLine();
  const Bytes data = e2e::sampleBytes(64, 9);
  EXPECT_EQ(transact(1, data).size(), 7u);
  close(fd_);
  fd_ = -1;
  const e2e::RunResult r = sim_.wait(3000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "sim: 1 blocks accepted, 1 tries, 0 frames rejected\n");
  const Bytes got = e2e::readFile(dir_ + "/received.bin");
  ASSERT_EQ(got.size(), 128u);
  EXPECT_EQ(Bytes(got.begin() + 64, got.end()), data);
}

// A loader (or a layer under it) that keeps the line open: the run ends
// --idle ms after the last block was answered.
TEST_F(Simulator, EndsOnIdleOnceTheTransferIsOver) {
  start({"--idle", "300", "--size", "10"});
  openLine();
  const Bytes data = e2e::sampleBytes(64, 3);
  const std::uint64_t answered = e2e::nowMs();
  EXPECT_EQ(transact(0, data), (Bytes{0x07, 0x80, 0x01, 0x00, 0x00, 0x00, 0x88}));
  const e2e::RunResult r = sim_.wait(5000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GE(e2e::nowMs() - answered, 300u);
  EXPECT_EQ(r.out, "sim: 1 blocks accepted, 1 tries, 0 frames rejected\n");
  EXPECT_EQ(e2e::readFile(dir_ + "/received.bin"), Bytes(data.begin(), data.begin() + 10));
}

TEST_F(Simulator, TimeoutAndBadUsage) {
  start({"--timeout", "0.3"});
  const e2e::RunResult r = sim_.wait(5000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "sim: 0 blocks accepted, 0 tries, 0 frames rejected\n");

  e2e::Process bad;
  ASSERT_TRUE(bad.start({SIM_PATH, "--drop", "2"}, dir_));
  const e2e::RunResult b = bad.wait(5000);
  EXPECT_EQ(b.exitCode, 64);
  EXPECT_TRUE(b.out.empty());
  EXPECT_NE(b.err.find("--drop"), std::string::npos);
}

}  // namespace
