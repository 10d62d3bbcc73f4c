// A user or a device that does what nobody meant: late and repeated replies,
// loaders run side by side, output that goes away, descriptors closed at
// start. Each case has a bound on its time and must never end in a false
// success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "load_fixture.h"

namespace {

using e2e::Bytes;
using e2e::Config;
using e2e::Load;
using e2e::Process;
using e2e::RunResult;
using e2e::SimEnd;

constexpr std::size_t kHeader = 100, kFooter = 50;  // 152 bytes, 3 blocks

// --- late replies sent twice ---

struct DuplicateCase {
  const char* name;
  std::vector<std::string> faults;
  std::string tail;  // how the console output ends
  int exitCode;
  int blocksSent;
};

void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

class DuplicateReply : public Load, public ::testing::WithParamInterface<DuplicateCase> {};

// Each reply comes 25 ms after its request (after the loader's 20 ms reply
// delay) and again 10 ms later, inside the next try's 30 ms pause. The copy
// must never be taken as the next block's reply: the outcome is the device's
// own answer to every block.
TEST_P(DuplicateReply, FastEndsWithTheDevicesRealAnswer) {
  const DuplicateCase& c = GetParam();
  const Bytes image = makeInputs(kHeader, kFooter);
  std::vector<std::string> faults = {"--think", "25", "--duplicate-reply", "10"};
  faults.insert(faults.end(), c.faults.begin(), c.faults.end());
  const std::string port = startSim(faults);
  const RunResult r = runLoader({"--fast"}, port, 20000);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
  ASSERT_GE(r.out.size(), c.tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << r.out;
  EXPECT_EQ(e2e::triesInOutput(r.out), std::vector<int>(c.blocksSent, 0)) << r.out;
  const SimEnd end = endSim();
  EXPECT_EQ(end.tries, c.blocksSent) << end.log;
  if (c.exitCode == 0) expectDelivered(image, end);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, DuplicateReply,
    ::testing::Values(
        DuplicateCase{"LastBlockRefused",
                      {"--refuse", "0:2"},
                      "Error code:0\nInvalid data\nDone... Press any key\n",
                      3,
                      3},
        DuplicateCase{"MiddleBlockRefused",
                      {"--refuse", "1:3"},
                      "Block 1\n-\rWrite code:0, try=0\nError code:0\nNo access\n"
                      "Done... Press any key\n",
                      3,
                      2},
        DuplicateCase{"EveryBlockAccepted", {}, "Error code:0\nOk\nDone... Press any key\n", 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// --- loaders side by side ---

// The temporary image files a run may have left in a folder.
std::vector<std::string> leftovers(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("r640_ext.mgr.", 0) == 0) names.push_back(name);
  }
  return names;
}

// A station runs one loader per port, all started at once in the same
// folder: every one builds the image, loads it and succeeds, the image is
// always whole, and no temporary file is left.
TEST_F(Load, EightLoadersAtOnceInOneFolder) {
  constexpr int kLoaders = 8, kRounds = 4;
  const Bytes image = makeInputs(3000, 1000, "in");  // 4002 bytes, 63 blocks
  const std::string in = dir_ + "/in";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Process>> sims, loaders;
    std::vector<std::string> ports;
    for (int i = 0; i < kLoaders; ++i) {
      sims.push_back(std::make_unique<Process>());
      const std::string tag = std::to_string(round) + "-" + std::to_string(i);
      ports.push_back(
          startSim(*sims.back(), {}, "received-" + tag + ".bin", "sim-" + tag + ".log"));
    }
    for (int i = 0; i < kLoaders; ++i) {
      loaders.push_back(std::make_unique<Process>());
      startLoader(*loaders.back(), {"--fast"}, ports[static_cast<std::size_t>(i)], "in");
    }
    for (int i = 0; i < kLoaders; ++i) {
      const RunResult r = loaders[static_cast<std::size_t>(i)]->wait(60000);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitCode, 0) << "loader " << i << ": " << r.err;
      EXPECT_EQ(r.out, e2e::successTranscript(image.size(), std::vector<int>(63, 0)))
          << "loader " << i;
    }
    for (int i = 0; i < kLoaders; ++i) {
      sims[static_cast<std::size_t>(i)]->signal(SIGTERM);
      EXPECT_FALSE(sims[static_cast<std::size_t>(i)]->wait(10000).timedOut);
      const std::string tag = std::to_string(round) + "-" + std::to_string(i);
      const Bytes got = e2e::readFile(dir_ + "/received-" + tag + ".bin");
      ASSERT_GE(got.size(), image.size()) << "device " << i;
      EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin())) << "device " << i;
    }
    EXPECT_EQ(e2e::readFile(in + "/r640_ext.mgr"), image);
    EXPECT_EQ(leftovers(in), std::vector<std::string>{});
  }
}

}  // namespace
