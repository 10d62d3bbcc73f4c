// The fixture of the end-to-end cases: a folder per case, the simulator on a
// pseudo-terminal, the loader run against it with a bound on its time, and
// what the device received.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {

constexpr uid_t kNobody = 65534;
inline const char* const kSetpriv = "/usr/bin/setpriv";

struct SimEnd {
  RunResult run;
  int accepted = -1;
  int tries = -1;
  int rejected = -1;
  std::string log;  // one line per frame (--verbose)
};

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/baseloader-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    for (auto* p : {&sim_, &loader_}) p->signal(SIGKILL);
    for (const auto& link : links_) unlink(link.c_str());
    if (HasFailure()) {
      std::cout << "case folder kept: " << dir_ << "\n--- simulator log ---\n"
                << readText(dir_ + "/sim.log") << "--- loader stderr ---\n"
                << lastErr_ << std::endl;
    } else {
      std::filesystem::remove_all(dir_);
    }
  }

  // Skips the case where it would test nothing (already unprivileged) or
  // cannot run (no setpriv, a build folder closed to other users).
  void dropPrivileges() {
    if (geteuid() != 0) GTEST_SKIP() << "already running as an ordinary user";
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv not found";
    asUser_ = true;
    Process probe;
    ASSERT_TRUE(probe.start(command({SIM_PATH, "--help"}), dir_));
    if (probe.wait(5000).exitCode != 0) GTEST_SKIP() << "the build is closed to uid 65534";
  }

  std::vector<std::string> command(std::vector<std::string> argv) const {
    if (!asUser_) return argv;
    std::vector<std::string> full = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  std::string folder(const std::string& name) {
    const std::string path = name.empty() ? dir_ : dir_ + "/" + name;
    mkdir(path.c_str(), 0755);
    if (asUser_) {
      EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
    return path;
  }

  // Writes header.mgr and footer.mgr (none when a size is 0) into the
  // folder; returns the image the loader must send.
  Bytes makeInputs(std::size_t headerSize, std::size_t footerSize, const std::string& in = "") {
    const std::string at = folder(in);
    const Bytes header = sampleBytes(headerSize, 1);
    const Bytes footer = sampleBytes(footerSize, 2);
    if (headerSize > 0) {
      EXPECT_TRUE(writeFile(at + "/header.mgr", header));
    }
    if (footerSize > 0) {
      EXPECT_TRUE(writeFile(at + "/footer.mgr", footer));
    }
    return mergedImage(header, footer);
  }

  // Starts the simulator and returns the port argument for the loader.
  std::string startSim(std::vector<std::string> faults) {
    return startSim(sim_, std::move(faults), "received.bin", "sim.log");
  }
  // A simulator of its own, writing its image and log under the names given.
  std::string startSim(Process& sim, std::vector<std::string> faults, const std::string& out,
                       const std::string& logName) {
    const Config& setup = Config::get();
    folder("");
    std::vector<std::string> argv = {SIM_PATH,         "--verbose", "--out",
                                     dir_ + "/" + out, "--timeout", "600"};
    if (setup.comMode) argv.push_back("--ctty");
    argv.insert(argv.end(), setup.simExtra.begin(), setup.simExtra.end());
    argv.insert(argv.end(), faults.begin(), faults.end());
    EXPECT_TRUE(sim.start(command(argv), dir_, dir_ + "/" + logName));
    pty_ = sim.readLine(10000);
    EXPECT_EQ(pty_.rfind("/dev/", 0), 0u) << "the simulator's first line: '" << pty_ << "'";
    if (!setup.comMode) return pty_;
    for (int k = setup.firstCom; k <= 255; ++k) {
      const std::string link = setup.winePrefix + "/dosdevices/com" + std::to_string(k);
      if (symlink(pty_.c_str(), link.c_str()) == 0) {
        links_.push_back(link);
        return std::to_string(k);
      }
    }
    ADD_FAILURE() << "no free COM name under " << setup.winePrefix << "/dosdevices";
    return {};
  }

  void startLoader(Process& p, std::vector<std::string> options, const std::string& port,
                   const std::string& in = "") {
    std::vector<std::string> argv = wrap_;
    argv.insert(argv.end(), Config::get().loaderCommand.begin(), Config::get().loaderCommand.end());
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--no-wait");
    argv.push_back(port);
    ASSERT_TRUE(p.start(command(argv), in.empty() ? dir_ : dir_ + "/" + in));
  }

  RunResult runLoader(std::vector<std::string> options, const std::string& port,
                      std::uint64_t boundMs, const std::string& in = "") {
    startLoader(loader_, options, port, in);
    RunResult r = loader_.wait(boundMs);
    lastErr_ = r.err;
    EXPECT_FALSE(r.timedOut) << "the loader ran past its bound of " << boundMs << " ms";
    return r;
  }

  // Ends the simulator (SIGTERM unless it already ended by itself) and reads
  // its summary.
  SimEnd endSim(bool stop = true, std::uint64_t boundMs = 10000) {
    if (stop) sim_.signal(SIGTERM);
    SimEnd end;
    end.run = sim_.wait(boundMs);
    EXPECT_FALSE(end.run.timedOut) << "the simulator did not end";
    end.log = readText(dir_ + "/sim.log");
    const auto at = end.run.out.rfind("sim: ");
    if (at == std::string::npos ||
        std::sscanf(end.run.out.c_str() + at,
                    "sim: %d blocks accepted, %d tries, %d frames rejected", &end.accepted,
                    &end.tries, &end.rejected) != 3)
      ADD_FAILURE() << "no summary from the simulator: " << end.run.out;
    return end;
  }

  // The device holds exactly the image: whole blocks, the last one padded
  // with zeros; and the loader's own r640_ext.mgr is that image too.
  void expectDelivered(const Bytes& image, const SimEnd& end, const std::string& in = "") {
    const std::size_t blocks = (image.size() + 63) / 64;
    EXPECT_EQ(end.accepted, static_cast<int>(blocks));
    const Bytes got = readFile(dir_ + "/received.bin");
    ASSERT_EQ(got.size(), blocks * 64);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin())) << "image differs";
    for (std::size_t i = image.size(); i < got.size(); ++i)
      ASSERT_EQ(got[i], 0) << "padding byte " << i;
    EXPECT_EQ(readFile((in.empty() ? dir_ : dir_ + "/" + in) + "/r640_ext.mgr"), image);
  }

  // Every try the loader reports reached the device (or was rejected there).
  void expectTriesAgree(const RunResult& r, const SimEnd& end) {
    int total = 0;
    for (int t : triesInOutput(r.out)) total += t + 1;
    EXPECT_EQ(total, end.tries + end.rejected) << r.out;
  }

  std::string dir_;
  std::string pty_;
  std::string lastErr_;
  bool asUser_ = false;
  std::vector<std::string> wrap_;  // goes before the loader's command (prlimit ...)
  Process sim_;
  Process loader_;
  std::vector<std::string> links_;
};

// A FIFO whose reader holds it open but reads nothing until told, filled to
// the brim before the loader opens it: output that nobody reads.
class StalledFifo {
 public:
  bool make(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) != 0) return false;
    read_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int fill = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (read_ < 0 || fill < 0) return false;
    const std::string block(4096, '#');
    while (write(fill, block.data(), block.size()) > 0) {
    }
    close(fill);
    return true;
  }
  ~StalledFifo() {
    if (read_ >= 0) close(read_);
  }
  // Reads what has come; with `toEnd`, until every writer has closed it.
  std::string& resume(bool toEnd, std::uint64_t boundMs = 20000) {
    const std::uint64_t until = e2e::nowMs() + boundMs;
    char bytes[65536];
    while (e2e::nowMs() < until) {
      const ssize_t n = read(read_, bytes, sizeof bytes);
      if (n > 0) {
        text_.append(bytes, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || !toEnd) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text_;
  }

 private:
  int read_ = -1;
  std::string text_;
};

}  // namespace e2e
