// --tag and --check end to end: the built loader against baseloader-sim, the
// records read back by baseloader-report, and a check beside a real load.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "load_fixture.h"

namespace {

using e2e::Config;
using e2e::Process;
using e2e::RunResult;
using e2e::SimEnd;

std::vector<nlohmann::json> records(const std::string& path) {
  std::vector<nlohmann::json> all;
  std::istringstream in(e2e::readText(path));
  for (std::string line; std::getline(in, line);) all.push_back(nlohmann::json::parse(line));
  return all;
}

class CheckAndTags : public e2e::Load {
 protected:
  // baseloader-report --json over the records, with --tag filters.
  nlohmann::json yieldReport(const std::vector<std::string>& tags, const std::string& file) {
    std::vector<std::string> argv = {REPORT_PATH, "--json"};
    for (const std::string& tag : tags) {
      argv.emplace_back("--tag");
      argv.push_back(tag);
    }
    argv.push_back(file);
    Process report;
    EXPECT_TRUE(report.start(argv, dir_));
    const RunResult r = report.wait(20000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  // The ready line of a port given as `port`, as this build says it.
  static std::string readyLine(const std::string& port, const std::string& device) {
    if (Config::get().comMode)
      return port + ": ready: COM" + port +
             " is present (whether it is free shows only when it is opened)";
    return port + ": ready: " + device +
           " is present, this user may open it, and no other program holds it";
  }
};

// Tags go into every record of single-port and several-port runs alike, and
// the yield report picks the records by them.
TEST_F(CheckAndTags, TagsInEveryKindOfRunAndTheYieldReportPicksThem) {
  makeInputs(100, 50);
  const std::string report = dir_ + "/loads.jsonl";
  const std::string note = "say \"hi\"\\ \xc3\xa9";
  const std::string one = startSim({});
  RunResult r = runLoader({"--fast", "--report", report, "--tag", "lot=A", "--tag", "note=" + note},
                          one, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  endSim();

  Process simA;
  Process simB;
  const std::string a = startSim(simA, {}, "a.bin", "a.log");
  const std::string b = startSim(simB, {}, "b.bin", "b.log");
  r = runLoader({"--fast", "--report", report, "--tag=lot=B", a}, b, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (Process* sim : {&simA, &simB}) {
    sim->signal(SIGTERM);
    sim->wait(10000);
  }

  const std::vector<nlohmann::json> all = records(report);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["tags"], (nlohmann::json{{"lot", "A"}, {"note", note}}));
  for (std::size_t i = 1; i < all.size(); ++i)
    EXPECT_EQ(all[i]["tags"], (nlohmann::json{{"lot", "B"}}));
  if (!Config::get().comMode) {
    for (const nlohmann::json& record : all)
      EXPECT_TRUE(record["port_identity"].is_null()) << "a pseudo-terminal is in no port list";
  }

  const struct {
    std::vector<std::string> tags;
    int units;
  } picks[] = {
      {{"lot=B"}, 2}, {{"lot=A"}, 1}, {{"lot=A", "note=" + note}, 1}, {{"lot=C"}, 0}, {{}, 3}};
  for (const auto& pick : picks) {
    const nlohmann::json summary = yieldReport(pick.tags, report);
    ASSERT_FALSE(summary.is_discarded());
    EXPECT_EQ(summary["totals"]["units"], pick.units) << (pick.tags.empty() ? "" : pick.tags[0]);
  }
}

// A check sends nothing and leaves the port as it found it: the load after
// it goes ahead, and every try the device saw is one the load made.
TEST_F(CheckAndTags, CheckSendsNothingThenTheLoadGoesAhead) {
  const e2e::Bytes image = makeInputs(100, 50);
  const std::string port = startSim({});
  RunResult r = runLoader({"--check", "--report", dir_ + "/loads.jsonl"}, port, 20000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "152 bytes\n" + readyLine(port, pty_) + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/loads.jsonl")) << "a check makes no record file";

  r = runLoader({"--fast"}, port, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const SimEnd end = endSim();
  expectDelivered(image, end);
  expectTriesAgree(r, end);
}

// While another program loads the port, the check names it; the port list
// of the check agrees with the refusal a second load gets.
TEST_F(CheckAndTags, CheckBesideALoadInProgress) {
  if (Config::get().comMode) GTEST_SKIP() << "Windows tells presence alone";
  makeInputs(300, 100);
  const std::string port = startSim({});
  startLoader(loader_, {}, port);  // the default timing: about a second a block
  for (std::string line = loader_.readLine(10000); line.rfind("Block", 0) != 0;
       line = loader_.readLine(10000))
    ASSERT_FALSE(line.empty()) << "the load never began";

  Process check;
  ASSERT_TRUE(check.start({BASELOADER_PATH, "--check", port}, dir_));
  const RunResult c = check.wait(20000);
  EXPECT_EQ(c.exitCode, 1) << c.err;
  EXPECT_NE(c.out.find("\n" + port + " is in use by baseloader (pid "), std::string::npos) << c.out;

  loader_.signal(SIGINT);
  EXPECT_EQ(loader_.wait(20000).exitCode, 130);
  endSim();
}

// An ordinary user is told by the check what the load would tell it.
TEST_F(CheckAndTags, CheckAsAnOrdinaryUserAgreesWithTheRun) {
  if (Config::get().comMode) GTEST_SKIP() << "permissions are the Linux build's";
  if (geteuid() != 0) GTEST_SKIP() << "already running as an ordinary user";
  if (access(e2e::kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv not found";
  makeInputs(100, 50);
  const std::string port = startSim({});  // root's pseudo-terminal
  ASSERT_EQ(chown(dir_.c_str(), e2e::kNobody, e2e::kNobody), 0);
  wrap_ = {e2e::kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  const RunResult probe = runLoader({"--version"}, "--", 10000);
  if (probe.exitCode != 0) GTEST_SKIP() << "the build is closed to uid 65534";

  const RunResult check = runLoader({"--check"}, port, 20000);
  EXPECT_EQ(check.exitCode, 1) << check.err;
  std::istringstream lines(check.out);
  std::string size, problem, more;
  std::getline(lines, size);
  std::getline(lines, problem);
  EXPECT_EQ(size, "152 bytes");
  EXPECT_EQ(problem.rfind(port + ": permission denied", 0), 0u) << check.out;
  EXPECT_FALSE(std::getline(lines, more)) << check.out;

  const RunResult load = runLoader({"--fast"}, port, 20000);
  EXPECT_EQ(load.exitCode, 1);
  EXPECT_NE(load.err.find(problem), std::string::npos) << "the run says why as the check did:\n"
                                                       << load.err;
  const SimEnd end = endSim();
  EXPECT_EQ(end.tries, 0);
}

}  // namespace
