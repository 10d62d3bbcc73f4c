// The gates' process runner on real programs: small shell scripts that
// exit, crash, hang with a child, or print far more than is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/interrupts.h"
#include "platform/posix/posix_platform.h"

namespace {

using platform::ProcessRequest;
using platform::ProcessResult;
using End = ProcessResult::End;

ProcessRequest shell(const std::string& script, std::uint32_t timeoutMs = 20'000) {
  ProcessRequest rq;
  rq.argv = {"/bin/sh", "-c", script, "gate"};
  rq.timeoutMs = timeoutMs;
  return rq;
}

// Whether the process is gone (or only a zombie nobody waits for), within a bound.
bool goneWithin(pid_t pid, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return true;
    const std::size_t close = all.rfind(')');
    if (close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class Processes : public ::testing::Test {
 protected:
  platform::PosixPlatform os_;
};

TEST_F(Processes, ItsExitItsOutputItsInputAndItsEnvironment) {
  ProcessRequest rq = shell(R"(read line; echo "got $line for $BASELOADER_SLOT"; exit 3)");
  rq.input = "unit 7\n";
  rq.environment = {{"BASELOADER_SLOT", "A1"}};
  const ProcessResult r = os_.runProcess(rq, nullptr);
  EXPECT_EQ(r.end, End::Exited);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.output, "got unit 7 for A1\n");
}

TEST_F(Processes, ACrashIsTheSignalThatEndedIt) {
  const ProcessResult r = os_.runProcess(shell("kill -SEGV $$"), nullptr);
  EXPECT_EQ(r.end, End::Signalled);
  EXPECT_EQ(r.code, SIGSEGV);
}

TEST_F(Processes, AProgramThatIsNotThereNeverStarts) {
  ProcessRequest rq;
  rq.argv = {"/nonexistent/gate"};
  const ProcessResult r = os_.runProcess(rq, nullptr);
  EXPECT_EQ(r.end, End::NotStarted);
  EXPECT_NE(r.error.find("/nonexistent/gate"), std::string::npos) << r.error;
}

TEST_F(Processes, OneThatHangsPastItsTimeoutIsKilledWithItsChild) {
  const std::string pidFile = ::testing::TempDir() + "gate-child.pid";
  std::remove(pidFile.c_str());
  const auto begun = std::chrono::steady_clock::now();
  const ProcessResult r = os_.runProcess(
      shell("sleep 60 & echo $! > '" + pidFile + "'; echo started; sleep 60", 300), nullptr);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(r.end, End::TimedOut);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_LT(took, std::chrono::seconds(10));
  std::ifstream in(pidFile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  EXPECT_TRUE(goneWithin(child, std::chrono::seconds(10))) << "its child lives on";
}

TEST_F(Processes, ItsEndIsSeenWhileAChildItLeftHoldsTheOutputOpen) {
  const auto begun = std::chrono::steady_clock::now();
  const ProcessResult r = os_.runProcess(shell("sleep 60 & echo released; exit 0"), nullptr);
  EXPECT_EQ(r.end, End::Exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "released\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
}

TEST_F(Processes, MegabytesOfOutputAreReadAndAllButTheLimitDropped) {
  ProcessRequest rq = shell("head -c 5000000 /dev/zero | tr '\\0' x; exit 0");
  constexpr std::size_t kLimit = std::size_t{64} << 10;
  rq.outputLimit = kLimit;
  const ProcessResult r = os_.runProcess(rq, nullptr);
  EXPECT_EQ(r.end, End::Exited) << "it must not block on a full pipe until its timeout";
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, std::string(kLimit, 'x'));
}

TEST_F(Processes, InputItNeverReadsCostsNothing) {
  ProcessRequest rq = shell("exit 0");
  rq.input = std::string(std::size_t{4} << 20, 'j');
  const ProcessResult r = os_.runProcess(rq, nullptr);
  EXPECT_EQ(r.end, End::Exited);
  EXPECT_EQ(r.code, 0);
}

TEST_F(Processes, AStopEndsItAndItsGroupAtOnce) {
  const std::string pidFile = ::testing::TempDir() + "gate-stopped.pid";
  std::remove(pidFile.c_str());
  platform::Stop stop;
  const auto begun = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    // Once the gate has started its child: the cancel comes during it.
    for (int i = 0; i < 1000 && !std::ifstream(pidFile).good(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request(SIGINT);
  });
  const ProcessResult r =
      os_.runProcess(shell("sleep 60 & echo $! > '" + pidFile + "'; sleep 60"), &stop);
  canceller.join();
  EXPECT_EQ(r.end, End::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(15));
  std::ifstream in(pidFile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  EXPECT_TRUE(goneWithin(child, std::chrono::seconds(10)));
}

}  // namespace
