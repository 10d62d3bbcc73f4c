// Several ports in one run, end to end: the built loader against several
// baseloader-sim instances at once, in the line form (standard output a
// pipe) and on a real terminal (tmux), with --report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "load_fixture.h"

namespace {

using e2e::Bytes;
using e2e::Config;
using e2e::Process;
using e2e::RunResult;
using e2e::SimEnd;

// getline drops the newline, so "a\nb\n" and "a\nb" both give two lines and empty text gives none.
// A test that cares whether the text ends in a whole line must check its last character itself.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A run that names a pseudo-terminal by its number is warned once for each
// such port, first; what follows the warnings, or all of `err` when one is
// missing (so that the comparison after it fails).
std::string afterReusedNameWarnings(const std::string& err, const std::vector<std::string>& ports) {
  std::string rest = err;
  for (const std::string& port : ports) {
    // Ports of other kinds, such as COM names and plain paths, are expected to give no warning and
    // are passed over.
    if (port.rfind("/dev/pts/", 0) != 0) continue;
    const std::string line =
        "Warning: " + port + " is a name the kernel hands out again; it has no stable name.\n";
    // The warning must stand at the very front of what is left, so the warnings have to come in
    // the order of the ports with nothing between them. On a mismatch the untouched text is
    // returned, which shows the whole of standard error in the failing comparison.
    if (rest.rfind(line, 0) != 0) return err;
    rest.erase(0, line.size());
  }
  return rest;
}

// The position in sims_ is the simulator's number. startSimAt appends to it but names the files
// after its argument, so simulators must be started as 0, 1, 2 and so on without gaps; otherwise
// endSimAt and receivedAt would look at different simulators for the same number.
class Station : public e2e::Load {
 protected:
  void TearDown() override {
    // A test can return early from an ASSERT with its simulators still running, so they are killed
    // here, before the base class does its own TearDown.
    for (auto& s : sims_) s->signal(SIGKILL);
    Load::TearDown();
  }

  // Starts simulator i and returns the port argument for it.
  std::string startSimAt(std::size_t i, std::vector<std::string> faults) {
    const Config& setup = Config::get();
    folder("");
    const std::string n = std::to_string(i);
    std::vector<std::string> argv = {SIM_PATH, "--out", dir_ + "/received-" + n + ".bin",
                                     "--timeout", "600"};
    if (setup.comMode) argv.emplace_back("--ctty");
    argv.insert(argv.end(), setup.simExtra.begin(), setup.simExtra.end());
    argv.insert(argv.end(), faults.begin(), faults.end());
    sims_.push_back(std::make_unique<Process>());
    EXPECT_TRUE(sims_.back()->start(command(argv), dir_, dir_ + "/sim-" + n + ".log"));
    // The simulator's first line of output is the path of its terminal. Waiting up to 10 s for it
    // also makes sure that the terminal exists before a loader is pointed at it.
    std::string pty = sims_.back()->readLine(10000);
    EXPECT_EQ(pty.rfind("/dev/", 0), 0u) << "simulator " << n << ": '" << pty << "'";
    if (!setup.comMode) return pty;
    // symlink fails when the name already exists, so creating the link is itself the test for a
    // free name: with com40 taken, the loop goes on to com41. A separate check beforehand would
    // leave a gap in which another process could take the name.
    for (int k = setup.firstCom; k <= 255; ++k) {
      const std::string link = setup.winePrefix + "/dosdevices/com" + std::to_string(k);
      if (symlink(pty.c_str(), link.c_str()) == 0) {
        // The link is noted in links_ as soon as it exists, and the loader is then given the COM
        // name instead of the terminal's path.
        links_.push_back(link);
        return "COM" + std::to_string(k);
      }
    }
    ADD_FAILURE() << "no free COM name";
    return {};
  }

  // With stop false no signal is sent, and the simulator has to end by itself within the 10 s
  // wait, as it does once the loader closes the line. With stop true SIGTERM ends it, for runs in
  // which the loader may never have opened or finished with the line.
  SimEnd endSimAt(std::size_t i, bool stop = true) {
    if (stop) sims_[i]->signal(SIGTERM);
    SimEnd end;
    end.run = sims_[i]->wait(10000);
    // The search runs from the end, so the last "sim: " in the output is taken as the summary. All
    // three figures must be read; if not, the test fails here, and the returned counts are not to
    // be relied on.
    const auto at = end.run.out.rfind("sim: ");
    if (at == std::string::npos ||
        std::sscanf(end.run.out.c_str() + at,
                    "sim: %d blocks accepted, %d tries, %d frames rejected", &end.accepted,
                    &end.tries, &end.rejected) != 3)
      ADD_FAILURE() << "no summary from simulator " << i << ": " << end.run.out;
    return end;
  }

  Bytes receivedAt(std::size_t i, std::size_t size) {
    Bytes got = e2e::readFile(dir_ + "/received-" + std::to_string(i) + ".bin");
    // What was received can be longer than the image, since the last block need not be full: 702
    // bytes do not divide evenly into 11 blocks. Only the surplus is cut; a file that is too short
    // stays short, so comparing it with the image still fails.
    if (got.size() > size) got.resize(size);
    return got;
  }

  // Runs the loader to its end with the options first, then --no-wait, then the ports in the order
  // given, which is the order the summary is checked against. Running past the bound fails the
  // test but still returns the result, so the caller's checks show how far the run got.
  RunResult runPorts(std::vector<std::string> options, const std::vector<std::string>& ports,
                     std::uint64_t boundMs) {
    std::vector<std::string> argv = Config::get().loaderCommand;
    argv.insert(argv.end(), options.begin(), options.end());
    argv.emplace_back("--no-wait");
    argv.insert(argv.end(), ports.begin(), ports.end());
    EXPECT_TRUE(loader_.start(command(argv), dir_));
    RunResult r = loader_.wait(boundMs);
    lastErr_ = r.err;
    EXPECT_FALSE(r.timedOut) << "the loader ran past its bound of " << boundMs << " ms";
    return r;
  }

  // The lines of one port, without its prefix, before the summary starts.
  static std::vector<std::string> linesOfPort(const RunResult& r, const std::string& port,
                                              std::size_t summaryLines) {
    std::vector<std::string> all = linesOf(r.out);
    // The summary lines carry the same port prefix as the progress lines, so they are cut off
    // first. Output with fewer lines than the summary should have leaves an empty list instead of
    // wrapping round below zero.
    all.resize(all.size() > summaryLines ? all.size() - summaryLines : 0);
    std::vector<std::string> mine;
    for (const std::string& line : all)
      if (line.rfind(port + ": ", 0) == 0) mine.push_back(line.substr(port.size() + 2));
    return mine;
  }

  std::vector<std::unique_ptr<Process>> sims_;
};

TEST_F(Station, EightPortsAllLoadedEveryImageIntact) {
  const Bytes image = makeInputs(600, 100);  // 702 bytes, 11 blocks
  std::vector<std::string> ports;
  for (std::size_t i = 0; i < 8; ++i) ports.push_back(startSimAt(i, {}));
  const RunResult r = runPorts({"--fast"}, ports, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  const std::vector<std::string> lines = linesOf(r.out);
  // One line for the size, then for each of 8 ports the block count, two lines for each of 11
  // blocks and two closing lines, then 8 summary lines, the totals and the final prompt: 1 + 200 +
  // 8 + 2 = 211. It is an ASSERT because the checks below count back from the end.
  ASSERT_EQ(lines.size(), 1 + 8 * (1 + 2 * 11 + 2) + 8 + 2) << r.out;
  EXPECT_EQ(lines.front(), "702 bytes");
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << "no spinner in the line form";
  std::vector<std::string> expected = {"11 blocks"};
  // Blocks are sent from the highest number down to 0, so 11 blocks start at "Block 10".
  for (int b = 10; b >= 0; --b) {
    expected.push_back("Block " + std::to_string(b));
    expected.emplace_back("Write code:0, try=0");
  }
  expected.emplace_back("Error code:0");
  expected.emplace_back("Ok");
  for (std::size_t i = 0; i < 8; ++i) {
    // The 10 is the 8 summary lines plus the totals and the final prompt. Lines of different ports
    // may be mixed in the output, but those of one port must keep this exact order.
    EXPECT_EQ(linesOfPort(r, ports[i], 10), expected) << ports[i];
    EXPECT_EQ(lines[lines.size() - 10 + i].rfind(ports[i] + ": loaded, 11 blocks, 0 retries, ", 0),
              0u)
        << lines[lines.size() - 10 + i];
    // The simulator is waited for before its file is read, so the bytes compared are those of a
    // finished process.
    const SimEnd end = endSimAt(i, false);
    EXPECT_EQ(end.accepted, 11);
    EXPECT_EQ(receivedAt(i, image.size()), image) << "image " << i;
  }
  EXPECT_EQ(lines[lines.size() - 2], "8 ports: 8 loaded, 0 failed");
  EXPECT_EQ(lines.back(), "Done... Press any key");
  EXPECT_EQ(afterReusedNameWarnings(r.err, ports), "");
}

// 64 ports open and close at once, over and over: no port may be refused by
// the run's own lock of another port, and no lock file may outlive the run.
TEST_F(Station, SixtyFourPortsRepeatedlyAllLoadedNoLockLeft) {
  if (Config::get().comMode) GTEST_SKIP() << "lock files are the Linux build's";
  const Bytes image = makeInputs(200, 50);  // 254 bytes, 4 blocks
  constexpr std::size_t kPorts = 64;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (auto& sim : sims_) sim->signal(SIGKILL);
    // Numbering starts again at 0 in each round, so the simulators of the round before must leave
    // sims_ first; otherwise endSimAt(0) would ask one that has already ended.
    sims_.clear();
    std::vector<std::string> ports;
    for (std::size_t i = 0; i < kPorts; ++i) ports.push_back(startSimAt(i, {}));
    const RunResult r = runPorts({"--fast"}, ports, 120000);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<std::string> lines = linesOf(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "64 ports: 64 loaded, 0 failed") << r.err;
    EXPECT_EQ(afterReusedNameWarnings(r.err, ports), "");
    for (std::size_t i = 0; i < kPorts; ++i) {
      EXPECT_EQ(endSimAt(i, false).accepted, 4) << ports[i];
      EXPECT_EQ(receivedAt(i, image.size()), image) << ports[i];
    }
    std::vector<std::string> left;
    // The folder is read after each round, once the loader has ended. Only names with the
    // pseudo-terminal lock prefix count, so locks of other devices on the machine do not matter,
    // and comparing lists prints the names of those left over.
    for (const auto& entry : std::filesystem::directory_iterator("/run/lock"))
      if (entry.path().filename().string().rfind("LCK..pts_", 0) == 0)
        left.push_back(entry.path().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "lock files left behind";
  }
}

// The record file on a file system with room for about one record: the
// records that fit are whole lines, the file never ends in part of one, every
// port whose record is lost says so, and the run's exit code tells "loaded,
// but not on record" (74) from "loaded".
TEST_F(Station, RecordsThatDoNotFitAreSaidAndLeaveNoHalfLine) {
  if (Config::get().comMode) GTEST_SKIP() << "the full file system is made on the Linux side";
  // A mount here must never reach the machine: only in the namespace that
  // tests/private-lock-folder.sh made (its mark is its lock folder's mount).
  if (e2e::readText("/proc/self/mounts").find("baseloader-test-") == std::string::npos)
    GTEST_SKIP() << "needs the mount namespace of tests/private-lock-folder.sh";
  const Bytes image = makeInputs(300, 80);
  const std::string disk = folder("disk");
  // The 8k limit gives the file system two pages of 4096 bytes. From here to the umount there must
  // be no check that returns early, or the file system would stay mounted after the test.
  ASSERT_EQ(std::system(("mount -t tmpfs -o size=8k none " + disk).c_str()), 0);
  // One page for the record file, with room for one record and a little;
  // the other page taken.
  const std::string report = disk + "/station.jsonl";
  {
    // 3196 characters and a newline take 3197 bytes of the first page and leave 899 for records.
    // The unnamed streams close at the end of their statements, so both files are on the disk
    // before a loader starts.
    std::ofstream(report) << std::string(4096 - 900, 'x') << "\n";
    std::ofstream(disk + "/filler") << std::string(4096, 'f');
  }
  std::vector<std::string> ports;
  for (std::size_t i = 0; i < 4; ++i) ports.push_back(startSimAt(i, {}));
  const RunResult r = runPorts({"--fast", "--report", report}, ports, 60000);
  // This copy is taken before the two later runs, so that comparing it with the text read after
  // them shows whether either added even part of a record.
  const std::string text = e2e::readText(report);
  // Then, with the disk full: a single port that loads exits 74 too, and a
  // worse outcome beside a lost record keeps its own code.
  const std::string single = startSimAt(4, {});
  const RunResult one = runPorts({"--fast", "--report", report}, {single}, 60000);
  const std::string alone = startSimAt(5, {});
  const RunResult worse =
      runPorts({"--fast", "--report", report}, {alone, dir_ + "/no-such-port"}, 60000);
  const std::string after = e2e::readText(report);
  // The report has to be read into memory before this, since its path leads nowhere once the file
  // system is gone. The checks on all three runs wait until after it, so a failing one cannot skip
  // the unmounting.
  EXPECT_EQ(std::system(("umount " + disk).c_str()), 0) << disk;
  EXPECT_EQ(one.exitCode, 74) << one.out << one.err;
  EXPECT_NE(one.err.find("The load record could not be written to \"" + report + "\": "),
            std::string::npos)
      << one.err;
  // One port loads but loses its record, which alone would give 74; the other cannot be opened,
  // which gives 1. The failure to open decides the code although its number is lower.
  EXPECT_EQ(worse.exitCode, 1) << worse.out << worse.err;
  EXPECT_EQ(after, text) << "nothing more fit, and nothing was left half-written";
  EXPECT_EQ(r.exitCode, 74) << r.out << r.err;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "the file ends in part of a record";
  std::vector<std::string> lines = linesOf(text);
  // The ASSERT on empty text above guarantees that there is a first line to remove.
  lines.erase(lines.begin());  // the filler line
  for (const std::string& line : lines)
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  EXPECT_LT(lines.size(), 4u) << "every record fit: the case shows nothing";
  // One line on standard error for each port not on record.
  std::size_t said = 0;
  for (const std::string& line : linesOf(afterReusedNameWarnings(r.err, ports))) {
    EXPECT_NE(line.find(": The load record could not be written to \"" + report + "\": "),
              std::string::npos)
        << line;
    ++said;
  }
  // Each port is either on record or reported as missing from it, never both and never neither:
  // with one record in the file there must be three messages.
  EXPECT_EQ(said + lines.size(), 4u) << r.err;
  EXPECT_NE(r.out.find("4 ports: 4 loaded, 0 failed"), std::string::npos) << r.out;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(receivedAt(i, image.size()), image);
}

TEST_F(Station, FailingPortsBesideLoadingOnes) {
  const bool wine = Config::get().comMode;
  const Bytes image = makeInputs(300, 80);  // 384 bytes, 6 blocks
  // Where a port stands in this list matters below: the summary is checked by position, and the
  // missing port is always the last, whether or not the hang-up case is added before it.
  std::vector<std::string> ports = {
      startSimAt(0, {}),
      startSimAt(1, {"--corrupt", "1"}),  // bytes come back, never a valid reply
      startSimAt(2, {"--refuse", "3:2"}),
      startSimAt(3, {}),
  };
  // A hang-up reads as silence under Wine.
  if (!wine) ports.push_back(startSimAt(4, {"--hangup-after", "2"}));
  ports.push_back(wine ? "COM250" : dir_ + "/no-such-port");
  const RunResult r = runPorts({"--fast"}, ports, 60000);
  // The 3 comes from the refused port, the same code that a refusal has in its report record; the
  // port that cannot be opened would give only 1.
  EXPECT_EQ(r.exitCode, 3) << "the highest of the ports' codes\n" << r.out << r.err;

  std::map<std::string, std::string> summary;
  const std::vector<std::string> lines = linesOf(r.out);
  // Without this check the unsigned subtraction below could wrap round. The summary starts
  // ports.size() + 2 lines from the end, as the totals and the final prompt follow it.
  ASSERT_GE(lines.size(), ports.size() + 2);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string& line = lines[lines.size() - 2 - ports.size() + i];
    ASSERT_EQ(line.rfind(ports[i] + ": ", 0), 0u) << "summary in the order given: " << line;
    summary[ports[i]] = line.substr(ports[i].size() + 2);
  }
  EXPECT_EQ(summary[ports[0]].rfind("loaded, 6 blocks, 0 retries, ", 0), 0u) << summary[ports[0]];
  // Six blocks are numbered 5 down to 0, so a port that never gets a valid reply fails at the very
  // first one sent, block 5. The port that hangs up after two blocks has sent 5 and 4 and fails at
  // 3.
  EXPECT_EQ(summary[ports[1]], "failed at block 5: no valid reply in 100 tries");
  EXPECT_EQ(summary[ports[2]], "refused at block 3: Invalid data");
  EXPECT_EQ(summary[ports[3]].rfind("loaded, 6 blocks, 0 retries, ", 0), 0u) << summary[ports[3]];
  if (!wine) {
    EXPECT_EQ(summary[ports[4]], "failed at block 3: the line hung up");
  }
  EXPECT_EQ(summary[ports.back()], "port cannot be opened: does not exist");
  EXPECT_EQ(lines[lines.size() - 2],
            wine ? "5 ports: 2 loaded, 3 failed (1 refused, 1 transfer failed, 1 port error)"
                 : "6 ports: 2 loaded, 4 failed (1 refused, 2 transfer failed, 1 port error)");
  // The port that does not open: its port-error line, without the empty line after it.
  const std::string missing = ports.back();
  EXPECT_EQ(linesOfPort(r, missing, ports.size() + 2),
            std::vector<std::string>{"Error of opening " + missing + ", press any key"});
  EXPECT_NE(r.err.find(missing + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(ports[2] + ": The device refused block 3."), std::string::npos) << r.err;

  for (std::size_t i : {0u, 3u}) {
    EXPECT_EQ(receivedAt(i, image.size()), image) << "the others still load: " << i;
  }
  for (std::size_t i = 0; i < sims_.size(); ++i) endSimAt(i, true);
}

TEST_F(Station, PortNamedTwiceTouchesNothing) {
  makeInputs(100, 50);
  const std::string port = startSimAt(0, {});
  // Every case gives two names for one and the same port: the same text twice, a symbolic link to
  // it, or a COM name in other letter case or in its device form. substr(3) takes off "COM" and
  // keeps the number.
  std::vector<std::vector<std::string>> cases = {{port, port}};
  if (!Config::get().comMode) {
    const std::string alias = dir_ + "/alias";
    ASSERT_EQ(symlink(port.c_str(), alias.c_str()), 0);
    cases.push_back({port, alias});
  } else {
    cases.push_back({port, "com" + port.substr(3)});
    // The device namespace's names know no case either.
    cases.push_back({port, R"(\\.\com)" + port.substr(3)});
    cases.push_back({R"(\\.\COM)" + port.substr(3), R"(\\.\cOm)" + port.substr(3)});
  }
  for (const auto& ports : cases) {
    const RunResult r = runPorts({"--fast"}, ports, 15000);
    EXPECT_EQ(r.exitCode, 64) << ports[1];
    EXPECT_NE(r.err.find("named twice"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The refusal must come before the loader makes its image file, so not even the working folder
  // is changed.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/r640_ext.mgr"));
  const SimEnd end = endSimAt(0);
  // One simulator serves all the cases, so this single check at the end covers every run: neither
  // a good frame nor a damaged one reached it.
  EXPECT_EQ(end.tries + end.rejected, 0) << "nothing sent";
}

TEST_F(Station, InterruptStopsEveryPortAndSummarises) {
  makeInputs(300, 80);  // 6 blocks, about 6.5 s each port without --fast
  std::vector<std::string> ports = {startSimAt(0, {}), startSimAt(1, {}),
                                    startSimAt(2, {"--silent"})};
  // runPorts would wait for the end of the run, so the loader is started by hand here to leave
  // room for the signal.
  std::vector<std::string> argv = Config::get().loaderCommand;
  argv.emplace_back("--no-wait");
  argv.insert(argv.end(), ports.begin(), ports.end());
  ASSERT_TRUE(loader_.start(command(argv), dir_));
  // 2.5 s is well inside the 6.5 s or so that a port needs, so the signal arrives while every port
  // is still at work, the silent one included.
  usleep(2500 * 1000);
  const std::uint64_t sent = e2e::nowMs();
  loader_.signal(SIGINT);
  const RunResult r = loader_.wait(10000);
  EXPECT_LT(e2e::nowMs() - sent, 1500u) << "every port stops within 1.5 s";
  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  const std::vector<std::string> lines = linesOf(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  for (std::size_t i = 0; i < 3; ++i) {
    // An interrupted run prints no final prompt, so only the totals follow the three port lines,
    // and the first of them is 4 lines from the end instead of 5.
    const std::string& line = lines[lines.size() - 4 + i];
    EXPECT_EQ(line.rfind(ports[i] + ": interrupted at block ", 0), 0u) << line;
  }
  EXPECT_EQ(lines.back(), "3 ports: 0 loaded, 3 failed (3 interrupted)");
  EXPECT_EQ(r.out.find("Done..."), std::string::npos) << "no final wait";
  // Every line was closed: each simulator ends by itself when its loader closes it.
  for (std::size_t i = 0; i < 3; ++i) {
    const SimEnd end = endSimAt(i, false);
    EXPECT_FALSE(end.run.timedOut) << i;
  }
}

TEST_F(Station, ReportRecordsAgreeWithTheSimulators) {
  const Bytes image = makeInputs(300, 80);
  const std::vector<std::string> ports = {startSimAt(0, {}), startSimAt(1, {"--drop", "0.3"}),
                                          startSimAt(2, {"--refuse", "2:3"})};
  const std::string report = dir_ + "/station.jsonl";
  const RunResult r = runPorts({"--fast", "--report", report}, ports, 120000);
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;

  // Keyed by port, so the checks do not depend on the order in which the records were written.
  std::map<std::string, nlohmann::json> byPort;
  for (const std::string& line : linesOf(e2e::readText(report))) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    byPort[j["port"]] = j;
  }
  ASSERT_EQ(byPort.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const SimEnd end = endSimAt(i, i == 1);
    const auto& j = byPort[ports[i]];
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["image_bytes"], static_cast<int>(image.size()));
    EXPECT_EQ(j["image_blocks"], 6);
    EXPECT_EQ(j["mode"], "fast");
    // The two sides count separately: what the loader says it sent must equal the frames the
    // simulator took as tries plus those it rejected.
    EXPECT_EQ(j["requests_sent"], end.tries + end.rejected) << ports[i];
    // Retries are the requests beyond the first one for each block. A full load has 6 first
    // requests; the port refused at block 2 has 4, for blocks 5, 4, 3 and 2, of which 3 were
    // accepted.
    EXPECT_EQ(j["retries"], j["requests_sent"].get<int>() - (i == 2 ? 4 : 6));
  }
  EXPECT_EQ(byPort[ports[0]]["result"], "loaded");
  EXPECT_EQ(byPort[ports[0]]["blocks_accepted"], 6);
  EXPECT_EQ(byPort[ports[1]]["result"], "loaded");
  EXPECT_EQ(byPort[ports[2]]["result"], "refused");
  EXPECT_EQ(byPort[ports[2]]["ack_code"], 3);
  EXPECT_EQ(byPort[ports[2]]["ack_text"], "No access");
  EXPECT_EQ(byPort[ports[2]]["stopped_block"], 2);
  EXPECT_EQ(byPort[ports[2]]["blocks_accepted"], 3);
  EXPECT_EQ(byPort[ports[2]]["exit_code"], 3);

  // The digest is the image's, as sha256sum has it.
  const std::string sums = dir_ + "/sums";
  ASSERT_EQ(std::system(("sha256sum " + dir_ + "/r640_ext.mgr > " + sums).c_str()), 0);
  // sha256sum prints 64 hexadecimal digits and then the file name, so only the first 64 characters
  // are the digest.
  EXPECT_EQ(e2e::readText(sums).substr(0, 64), byPort[ports[0]]["image_sha256"]);
}

// Nobody reads the run's standard output (a pipe whose reader stopped), nor
// in one case its standard error: both ports still load and are recorded,
// and the run ends, its lost lines said when standard error is read.
TEST_F(Station, OutputNobodyReadsHoldsNoPortNorTheEnd) {
  // Wine does not cut short a write blocked on a full pipe (the deadline's
  // CancelSynchronousIo), so the run's end would wait there for the reader.
  if (Config::get().comMode) GTEST_SKIP() << "a blocked pipe write is not cancelled under Wine";
  const struct {
    const char* name;
    bool errorToo;
  } cases[] = {{"standard output", false}, {"standard output and standard error", true}};
  const Bytes image = makeInputs(300, 80);
  const std::string report = dir_ + "/station.jsonl";
  std::size_t sim = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same file names. Without this the second would find the first one's
    // records in the report, and its results would hold four ports instead of two.
    for (const char* name : {"station.jsonl", "out.fifo", "err.fifo", "loader.err"})
      std::filesystem::remove(dir_ + "/" + name);
    e2e::StalledFifo out, err;
    ASSERT_TRUE(out.make(dir_ + "/out.fifo"));
    if (c.errorToo) {
      ASSERT_TRUE(err.make(dir_ + "/err.fifo"));
    }
    // The numbers run on across the cases, 0 and 1 and then 2 and 3, because sims_ keeps the
    // simulators of the first case.
    const std::size_t first = sim;
    const std::vector<std::string> ports = {startSimAt(sim, {}), startSimAt(sim + 1, {})};
    sim += 2;
    // The shell takes the first argument after the script as $0, here the loader's program, and
    // the rest as $@. exec puts the loader in the shell's place, so the process waited for is the
    // loader itself, with its output already going to the pipe.
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        std::string(R"(exec "$0" "$@" > out.fifo)") + (c.errorToo ? " 2> err.fifo" : "")};
    const std::vector<std::string>& loader = Config::get().loaderCommand;
    argv.insert(argv.end(), loader.begin(), loader.end());
    argv.insert(argv.end(), {"--fast", "--no-wait", "--report", report});
    argv.insert(argv.end(), ports.begin(), ports.end());
    ASSERT_TRUE(loader_.start(argv, dir_, dir_ + "/loader.err"));
    const RunResult r = loader_.wait(30000);
    // In the second case the shell sends standard error to the other pipe, so this file gets
    // nothing from the loader; that is why the message about unread output is looked for only in
    // the first case.
    const std::string said = e2e::readText(dir_ + "/loader.err");
    lastErr_ = said;
    EXPECT_FALSE(r.timedOut) << "the run ends while nobody reads";
    EXPECT_EQ(r.exitCode, 0) << said;
    std::map<std::string, std::string> results;
    for (const std::string& line : linesOf(e2e::readText(report)))
      results[nlohmann::json::parse(line).at("port")] =
          nlohmann::json::parse(line).at("result").get<std::string>();
    EXPECT_EQ(results,
              (std::map<std::string, std::string>{{ports[0], "loaded"}, {ports[1], "loaded"}}));
    for (std::size_t i = first; i < sim; ++i) {
      endSimAt(i);
      EXPECT_EQ(receivedAt(i, image.size()), image) << "port " << i;
    }
    if (!c.errorToo) {
      EXPECT_NE(said.find("baseloader: standard output was not read; "), std::string::npos) << said;
    }
  }
}

TEST_F(Station, TwoRunsAppendingToOneReportStayWholeLines) {
  makeInputs(300, 80);
  // Each run has a working folder of its own with its own copy of the inputs, so the two do not
  // write the same image file. The report is the one file they share.
  folder("a");
  folder("b");
  for (const char* sub : {"a", "b"}) {
    std::filesystem::copy_file(dir_ + "/header.mgr", dir_ + "/" + sub + "/header.mgr");
    std::filesystem::copy_file(dir_ + "/footer.mgr", dir_ + "/" + sub + "/footer.mgr");
  }
  std::vector<std::string> ports;
  for (std::size_t i = 0; i < 8; ++i) ports.push_back(startSimAt(i, {}));
  ports.push_back(dir_ + "/missing-1");
  ports.push_back(dir_ + "/missing-2");
  const std::string report = dir_ + "/shared.jsonl";
  Process other;
  auto args = [&](std::size_t from) {
    std::vector<std::string> argv = Config::get().loaderCommand;
    argv.insert(argv.end(), {"--fast", "--no-wait", "--report", report});
    // Every second port from the start given: 0 takes ports 0, 2, 4, 6 and 8, and 1 takes the odd
    // ones. Each run thus has four simulators and one missing port, which is why both must exit
    // with 1.
    for (std::size_t i = from; i < ports.size(); i += 2) argv.push_back(ports[i]);
    return argv;
  };
  ASSERT_TRUE(loader_.start(command(args(0)), dir_ + "/a"));
  ASSERT_TRUE(other.start(command(args(1)), dir_ + "/b"));
  EXPECT_EQ(loader_.wait(60000).exitCode, 1);
  EXPECT_EQ(other.wait(60000).exitCode, 1);
  const std::string text = e2e::readText(report);
  const std::vector<std::string> lines = linesOf(text);
  // The two ports that cannot be opened are recorded as well, which makes 8 + 2 lines. With 10
  // different names among 10 lines, each port has exactly one record.
  ASSERT_EQ(lines.size(), 10u) << text;
  EXPECT_EQ(text.back(), '\n');
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    seen.insert(j["port"]);
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST_F(Station, UnopenableReportSendsNothing) {
  makeInputs(100, 50);
  const std::string port = startSimAt(0, {});
  for (const std::vector<std::string>& ports :
       {std::vector<std::string>{port}, std::vector<std::string>{port, dir_ + "/other"}}) {
    const RunResult r = runPorts({"--report", dir_ + "/no/such/folder/r.jsonl"}, ports, 15000);
    EXPECT_EQ(r.exitCode, 73);
    // A single line means that the run gave up on the report before it said anything about a port,
    // even the warning for a pseudo-terminal or the path that does not exist.
    EXPECT_EQ(linesOf(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/r640_ext.mgr"));
  const SimEnd end = endSimAt(0);
  EXPECT_EQ(end.tries + end.rejected, 0);
}

// The loader in a real terminal: tmux runs it (TERM=xterm, 90 columns) with
// the terminal's mode saved before and after; screens are taken on request.
class BoardTerminal {
 public:
  BoardTerminal(const std::string& dir, const std::vector<std::string>& ports) : dir_(dir) {
    // A server name with the process number keeps this tmux apart from any other on the machine,
    // so kill-server in the destructor ends only this one. The empty configuration keeps the
    // user's settings out of the screens.
    tmux_ = "tmux -L baseloader-e2e-" + std::to_string(getpid()) + " -f /dev/null ";
    std::string script =
        "cd " + dir + " && stty -g > before && TERM=xterm " + BASELOADER_PATH + " --no-wait";
    for (const std::string& p : ports) script += " " + p;
    // The order matters: the exit code is on file before "after" appears, and waitForEnd takes
    // "after" as the sign of the end. The sleep keeps the session alive, so the last screen and
    // the cursor can still be asked for.
    script += "; echo exit=$? > status; stty -g > after; sleep 60";
    // The session starts detached and the command returns at once, so success means only that tmux
    // started, not that the loader did.
    started_ = std::system((tmux_ + "new-session -d -x 90 -y 24 '" + script + "'").c_str()) == 0;
  }
  ~BoardTerminal() {
    // The server may have gone with its session already.
    const int ignored = std::system((tmux_ + "kill-server 2>/dev/null").c_str());
    static_cast<void>(ignored);
  }

  bool started() const { return started_; }
  std::string screen() const { return query("capture-pane -p"); }
  std::string cursorShown() const { return query("display -p '#{cursor_flag}'"); }
  void press(const char* key) const {
    EXPECT_EQ(std::system((tmux_ + "send-keys " + key).c_str()), 0) << key;
  }
  bool waitForEnd(std::uint64_t boundMs) const {
    const std::uint64_t until = e2e::nowMs() + boundMs;
    while (!std::filesystem::exists(dir_ + "/after") && e2e::nowMs() < until) usleep(50 * 1000);
    return std::filesystem::exists(dir_ + "/after");
  }

 private:
  std::string query(const std::string& what) const {
    // std::system gives back only an exit status, so the answer goes through a file, which each
    // query overwrites.
    const std::string file = dir_ + "/tmux-out";
    EXPECT_EQ(std::system((tmux_ + what + " > " + file).c_str()), 0) << what;
    return e2e::readText(file);
  }
  std::string dir_;
  std::string tmux_;
  bool started_ = false;
};

// The live board: one row per port while it loads, then the summary; the
// terminal's mode and cursor are as before.
TEST_F(Station, BoardInARealTerminal) {
  if (Config::get().comMode) GTEST_SKIP() << "the board under Wine is not part of this case";
  if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux not installed";
  makeInputs(300, 80);
  std::vector<std::string> ports;
  for (std::size_t i = 0; i < 3; ++i)
    ports.push_back(startSimAt(
        i, i == 2 ? std::vector<std::string>{"--refuse", "1:2"} : std::vector<std::string>{}));
  const BoardTerminal terminal(dir_, ports);
  ASSERT_TRUE(terminal.started());
  // The loader runs without --fast here, so after 2.5 s the ports are still part of the way
  // through their 6 blocks and the board can be seen at work.
  usleep(2500 * 1000);
  const std::string during = terminal.screen();
  ASSERT_TRUE(terminal.waitForEnd(30000));
  const std::string after = terminal.screen();

  // While it loads: a row per port with its figures, and no "Block" lines.
  for (const std::string& p : ports) {
    bool row = false;
    for (const std::string& line : linesOf(during))
      row = row || (line.rfind(p + " ", 0) == 0 && line.find("] ") != std::string::npos);
    EXPECT_TRUE(row) << p << " has no row:\n" << during;
  }
  EXPECT_NE(during.find("loading"), std::string::npos) << during;
  EXPECT_EQ(during.find("Block "), std::string::npos) << during;
  for (const std::string& line : linesOf(during))
    EXPECT_LT(line.size(), 90u) << "never the last column: " << line;
  // At the end: the rows in their final state, then the summary and totals.
  EXPECT_NE(after.find(ports[0] + ": loaded, 6 blocks, 0 retries, "), std::string::npos) << after;
  EXPECT_NE(after.find(ports[2] + ": refused at block 1: Invalid data"), std::string::npos);
  EXPECT_NE(after.find("3 ports: 2 loaded, 1 failed (1 refused)"), std::string::npos) << after;
  // The summary puts "at block 1" between these words, so this text can only come from the refused
  // port's row on the board.
  EXPECT_NE(after.find("refused: Invalid data"), std::string::npos) << "the board's last frame";
  EXPECT_EQ(e2e::readText(dir_ + "/status"), "exit=3\n");
  EXPECT_EQ(e2e::readText(dir_ + "/before"), e2e::readText(dir_ + "/after")) << "terminal mode";
  EXPECT_EQ(terminal.cursorShown(), "1\n") << "cursor shown again";
  for (std::size_t i = 0; i < 3; ++i) endSimAt(i, i != 2);
}

// Ctrl-C typed at the board: every port stops, the summary says where, and
// the terminal is given back as it was.
TEST_F(Station, CtrlCAtTheBoard) {
  if (Config::get().comMode) GTEST_SKIP() << "the board under Wine is not part of this case";
  if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux not installed";
  makeInputs(300, 80);
  const std::vector<std::string> ports = {startSimAt(0, {}), startSimAt(1, {"--silent"})};
  const BoardTerminal terminal(dir_, ports);
  ASSERT_TRUE(terminal.started());
  usleep(2500 * 1000);
  const std::uint64_t pressed = e2e::nowMs();
  // The key goes through the terminal as if typed, so this also covers how the loader has set the
  // terminal up, which a signal sent straight to the process would not.
  terminal.press("C-c");
  ASSERT_TRUE(terminal.waitForEnd(10000));
  // waitForEnd looks every 50 ms, so the time measured can include up to one such pause on top of
  // the stopping itself.
  EXPECT_LT(e2e::nowMs() - pressed, 1500u);
  const std::string after = terminal.screen();
  EXPECT_NE(after.find(ports[0] + ": interrupted at block "), std::string::npos) << after;
  // The silent port never gets past the first of its 6 blocks, so its number is known to be 5; how
  // far the other one got depends on timing and is left open.
  EXPECT_NE(after.find(ports[1] + ": interrupted at block 5"), std::string::npos) << after;
  EXPECT_NE(after.find("2 ports: 0 loaded, 2 failed (2 interrupted)"), std::string::npos) << after;
  EXPECT_EQ(e2e::readText(dir_ + "/status"), "exit=130\n");
  EXPECT_EQ(e2e::readText(dir_ + "/before"), e2e::readText(dir_ + "/after")) << "terminal mode";
  EXPECT_EQ(terminal.cursorShown(), "1\n") << "cursor shown again";
  for (std::size_t i = 0; i < 2; ++i) endSimAt(i, false);
}

}  // namespace
