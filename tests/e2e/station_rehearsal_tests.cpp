// baseloader-sim's station rehearsal against today's loader, run once per
// unit whenever a slot's link appears: the simulator's own tally and the
// loader's records must agree unit for unit, and the link that no slot names
// is never opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_fixture.h"

namespace {

using e2e::Config;
using e2e::Process;
using e2e::RunResult;

// A record's "2026-12-25T04:30:13.268Z" in ms since the epoch.
long long isoMs(const std::string& text) {
  std::tm t{};
  int ms = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
    return -1;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<long long>(timegm(&t)) * 1000 + ms;
}

class StationRehearsal : public e2e::Load {
 protected:
  void SetUp() override {
    Load::SetUp();
    if (Config::get().comMode) GTEST_SKIP() << "slot links are device paths";
    links_ = folder("links");
  }

  void startPlayer(std::vector<std::string> options) {
    std::vector<std::string> argv = {SIM_PATH, "--station", links_, "--tally",
                                     dir_ + "/tally.json"};
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_TRUE(player_.start(argv, dir_, dir_ + "/player.log"));
  }

  // Today's loader as the station: one run on a slot's link each time the
  // link appears, until the player ends.
  void serveSlots(int slots) {
    for (int s = 1; s <= slots; ++s) {
      station_.emplace_back([this, s] {
        const std::string link = links_ + "/slot" + std::to_string(s);
        struct stat st {};
        while (!over_) {
          if (lstat(link.c_str(), &st) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          Process loader;
          std::vector<std::string> argv = Config::get().loaderCommand;
          argv.insert(argv.end(),
                      {"--fast", "--no-wait", "--report", dir_ + "/records.jsonl", link});
          if (!loader.start(argv, dir_)) return;
          const RunResult r = loader.wait(60000);
          EXPECT_FALSE(r.timedOut) << link;
          ++runs_;
          // The unit is pulled out once its line is hung up; then the next,
          // a link made anew (its line may well have the same name).
          const struct stat served = st;
          while (!over_ && lstat(link.c_str(), &st) == 0 && st.st_ino == served.st_ino &&
                 st.st_ctim.tv_sec == served.st_ctim.tv_sec &&
                 st.st_ctim.tv_nsec == served.st_ctim.tv_nsec)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
  }

  RunResult endPlayer(std::uint64_t boundMs) {
    RunResult r = player_.wait(boundMs);
    over_ = true;
    for (std::thread& t : station_) t.join();
    station_.clear();
    lastErr_ = e2e::readText(dir_ + "/player.log");
    return r;
  }

  void TearDown() override {
    player_.signal(SIGKILL);
    over_ = true;
    for (std::thread& t : station_) t.join();
    Load::TearDown();
  }

  std::string links_;
  Process player_;
  std::vector<std::thread> station_;
  std::atomic<bool> over_{false};
  std::atomic<int> runs_{0};
};

TEST_F(StationRehearsal, TallyAgreesWithTheRecordsAndTheForeignLinkStaysShut) {
  const e2e::Bytes image = makeInputs(100, 60);  // 162 bytes, 3 blocks
  ASSERT_TRUE(e2e::writeFile(dir_ + "/image.bin", image));
  // Slot 3's every unit refuses block 1; slot 1's second unit hangs up mid-load.
  const long long startedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  startPlayer({"--slots", "3", "--units", "4", "--gap", "300", "--fault", "3=--refuse 1:2",
               "--fault", "1/2=--hangup-after 1", "--image", dir_ + "/image.bin",
               "--station-timeout", "200"});
  serveSlots(3);
  const RunResult r = endPlayer(240000);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("station: 3 slots x 4 units: 7 loaded, 5 failed\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("station: the foreign device was never opened\n"), std::string::npos);

  const nlohmann::json tally = nlohmann::json::parse(e2e::readText(dir_ + "/tally.json"));
  EXPECT_EQ(tally["loaded"], 7);
  EXPECT_EQ(tally["failed"], 5);
  EXPECT_EQ(tally["untouched"], 0);
  EXPECT_EQ(tally["unfinished"], 0);
  EXPECT_EQ(tally["foreign"]["opened"], false);

  // Unit by unit in each slot's order: the device's view and the loader's.
  std::map<std::string, std::vector<std::string>> simulated, recorded;
  for (const auto& u : tally["units"]) simulated[u["link"]].resize(u["unit"].get<std::size_t>());
  for (const auto& u : tally["units"])
    simulated[u["link"]][u["unit"].get<std::size_t>() - 1] = u["result"];
  // When each unit's link was there, by the player's clock: each load ran
  // between its unit's appearance and its removal.
  std::map<std::string, std::vector<std::pair<long long, long long>>> there;
  for (const auto& u : tally["units"]) {
    auto& spans = there[u["link"]];
    spans.resize(std::max(spans.size(), u["unit"].get<std::size_t>()));
    spans[u["unit"].get<std::size_t>() - 1] = {u["appeared_ms"], u["removed_ms"]};
  }
  for (const auto& [link, spans] : there) {
    for (std::size_t i = 0; i < spans.size(); ++i) {
      SCOPED_TRACE(link + " unit " + std::to_string(i + 1));
      EXPECT_GE(spans[i].first, startedMs);
      EXPECT_GT(spans[i].second, spans[i].first);
      if (i + 1 < spans.size()) {
        EXPECT_GE(spans[i + 1].first, spans[i].second + 300);
      }
    }
  }
  std::map<std::string, std::size_t> nth;
  std::istringstream lines(e2e::readText(dir_ + "/records.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json record = nlohmann::json::parse(line);
    const std::string result = record["result"];
    const std::size_t unit = nth[record["port"]]++;
    if (unit < there[record["port"]].size()) {
      const auto [appeared, removed] = there[record["port"]][unit];
      // The loader starts once it sees the link, made just before the stamp;
      // a device that took its load ends, and goes, after the loader.
      EXPECT_GE(isoMs(record["start"]), appeared - 5) << line;
      if (result == "loaded") {
        EXPECT_LE(isoMs(record["end"]), removed) << line;
      }
    }
    recorded[record["port"]].push_back(result == "loaded" ? "loaded" : "failed");
    if (record["port"] == links_ + "/slot3") {
      EXPECT_EQ(result, "refused");
    }
  }
  EXPECT_EQ(runs_, 12);
  EXPECT_EQ(recorded, simulated);
  EXPECT_EQ(simulated[links_ + "/slot1"],
            (std::vector<std::string>{"loaded", "failed", "loaded", "loaded"}));
  // Nothing left behind in the station's folder.
  EXPECT_TRUE(std::filesystem::is_empty(links_));
}

// A station that serves no slot: the player ends on its bound or on a signal,
// counts the units as unfinished, and sees the foreign link opened.
TEST_F(StationRehearsal, EndsOnItsBoundOrASignalAndSeesTheForeignLinkOpened) {
  const struct {
    const char* name;
    int signal;  // 0: the bound
    int exitCode;
  } cases[] = {{"bound", 0, 2}, {"SIGTERM", SIGTERM, 128 + SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startPlayer({"--slots", "2", "--units", "3", "--station-timeout", c.signal == 0 ? "2" : "0"});
    const std::string foreign = links_ + "/foreign";
    struct stat st {};
    for (int i = 0; i < 500 && lstat(foreign.c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int fd = open(foreign.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    close(fd);
    if (c.signal != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      player_.signal(c.signal);
    }
    const RunResult r = endPlayer(20000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_NE(r.out.find("station: 2 slots x 3 units: 0 loaded, 0 failed, 2 unfinished\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("station: the foreign device was opened\n"), std::string::npos);
    const nlohmann::json tally = nlohmann::json::parse(e2e::readText(dir_ + "/tally.json"));
    EXPECT_EQ(tally["foreign"]["opened"], true);
    EXPECT_EQ(tally["unfinished"], 2);
    EXPECT_TRUE(std::filesystem::is_empty(links_));
    over_ = false;
  }
}

}  // namespace
