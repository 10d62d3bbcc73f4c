// baseloader-sim's station rehearsal against baseloader --watch: the
// simulator's own tally and the station's records must agree unit for
// unit, the link that no slot names is never opened, and the station ends
// as it is told (a count, Ctrl-C, SIGTERM); the operator's commands on
// standard input; station files with mistakes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_fixture.h"

namespace {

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

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using e2e::Config;
using e2e::Process;
using e2e::RunResult;
using e2e::StalledFifo;

// A tmux server of the test's own (tmux -L NAME), killed when it goes.
struct TmuxServer {
  std::string tmux;
  ~TmuxServer() {
    const int ignored = std::system((tmux + "kill-server 2>/dev/null").c_str());
    static_cast<void>(ignored);
  }
};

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

  // The loader as the station: --watch on the player's slot links.
  void startStation(int slots, std::vector<std::string> options, const std::string& in = "") {
    std::vector<std::string> argv = Config::get().loaderCommand;
    argv.insert(argv.end(), {"--watch", "--no-wait", "--report", dir_ + "/records.jsonl"});
    argv.insert(argv.end(), options.begin(), options.end());
    for (int s = 1; s <= slots; ++s)
      argv.push_back("S" + std::to_string(s) + "=" + links_ + "/slot" + std::to_string(s));
    ASSERT_TRUE(station_.start(argv, dir_, dir_ + "/station.err", in));
  }

  // Standard output up to a line that holds `text`; false at its end or after `ms`.
  bool stationSaid(const std::string& text, std::uint64_t ms = 60000) {
    const std::uint64_t until = e2e::nowMs() + ms;
    while (e2e::nowMs() < until) {
      const std::string line = station_.readLine(until - e2e::nowMs());
      said_ += line + "\n";
      if (line.find(text) != std::string::npos) return true;
      if (line.empty() && !station_.running()) return false;
    }
    return false;
  }

  std::vector<nlohmann::json> records() {
    std::vector<nlohmann::json> all;
    std::istringstream lines(e2e::readText(dir_ + "/records.jsonl"));
    for (std::string line; std::getline(lines, line);) all.push_back(nlohmann::json::parse(line));
    return all;
  }

  RunResult endPlayer(std::uint64_t boundMs) {
    RunResult r = player_.wait(boundMs);
    lastErr_ = e2e::readText(dir_ + "/player.log") + e2e::readText(dir_ + "/station.err");
    return r;
  }

  // Once `first` holds (unit 1 is on file), runs `change` in a shell, then
  // waits for the station's end and stops the player; lastErr_ is the
  // station's standard error.
  RunResult changeOnceAndEnd(const std::function<bool()>& first, const std::string& change) {
    bool seen = false;
    for (int i = 0; i < 6000 && !seen; ++i) {
      seen = first();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen) << "unit 1 never reached the file";
    EXPECT_EQ(std::system(change.c_str()), 0) << change;
    RunResult station = station_.wait(120000);
    lastErr_ = e2e::readText(dir_ + "/station.err");
    player_.signal(SIGTERM);
    player_.wait(20000);
    return station;
  }

  void TearDown() override {
    player_.signal(SIGKILL);
    station_.signal(SIGKILL);
    Load::TearDown();
  }

  std::string links_;
  Process player_;
  Process station_;
  std::string said_;  // what stationSaid read of standard output
};

TEST_F(StationRehearsal, EightSlotsOfTwentyFiveUnitsAgreeWithTheTallyAndABadSlotIsQuarantined) {
  const e2e::Bytes image = makeInputs(100, 60);  // 162 bytes, 3 blocks
  ASSERT_TRUE(e2e::writeFile(dir_ + "/image.bin", image));
  // Slot 7's every unit refuses block 1 (its units after the quarantine end
  // untouched, by their own timeout); a few units elsewhere refuse or hang up.
  startPlayer({"--slots",
               "8",
               "--units",
               "25",
               "--gap",
               "100",
               "--idle",
               "200",
               "--fault",
               "7=--refuse 1:2 --timeout 1",
               "--fault",
               "2/5=--refuse 0:3",
               "--fault",
               "4/9=--refuse 2:2",
               "--fault",
               "6/3=--hangup-after 1",
               "--fault",
               "1/20=--refuse 1:1",
               "--image",
               dir_ + "/image.bin",
               "--station-timeout",
               "240"});
  startStation(8, {"--fast", "--events", dir_ + "/events.jsonl"});
  const RunResult player = endPlayer(260000);
  ASSERT_FALSE(player.timedOut);
  // Every unit has ended: the station stops at the first Ctrl-C, loading nothing.
  station_.signal(SIGINT);
  const RunResult station = station_.wait(30000);
  lastErr_ += station.err;
  EXPECT_EQ(station.exitCode, 130) << station.out;
  EXPECT_EQ(player.exitCode, 0) << player.out;
  EXPECT_NE(player.out.find("station: 8 slots x 25 units: 171 loaded, 7 failed, 22 untouched\n"),
            std::string::npos)
      << player.out;
  EXPECT_NE(player.out.find("station: the foreign device was never opened\n"), std::string::npos);

  const nlohmann::json tally = nlohmann::json::parse(e2e::readText(dir_ + "/tally.json"));
  EXPECT_EQ(tally["foreign"]["opened"], false);
  // When each unit's link was there, by the player's clock: one unit after
  // another in each slot, and every record's load while one of its slot's
  // units was there (a device that took its load goes after the loader).
  std::map<std::string, std::vector<std::pair<long long, long long>>> there;
  for (const auto& u : tally["units"])
    there[u["link"]].emplace_back(u["appeared_ms"].get<long long>(),
                                  u["removed_ms"].get<long long>());
  for (auto& [link, spans] : there) {
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_GT(spans[i].second, spans[i].first) << link;
      if (i + 1 < spans.size()) {
        EXPECT_GE(spans[i + 1].first, spans[i].second) << link;
      }
    }
  }
  for (const nlohmann::json& record : records()) {
    const long long start = isoMs(record["start"]), end = isoMs(record["end"]);
    const auto& spans = there[record["port"]];
    // The loader starts once it sees the link, made just before the stamp.
    const auto unit = std::find_if(spans.begin(), spans.end(), [&](const auto& span) {
      return span.first - 5 <= start && start <= span.second;
    });
    ASSERT_NE(unit, spans.end()) << record.dump();
    if (record["result"] == "loaded") {
      EXPECT_LE(end, unit->second) << record.dump();
    }
  }
  // Unit by unit in each slot's order: the device's view and the loader's.
  std::map<std::string, std::vector<std::string>> simulated, recorded;
  for (const auto& u : tally["units"]) {
    if (u["result"] == "untouched") continue;
    auto& slot = simulated[u["link"]];
    slot.resize(std::max(slot.size(), u["unit"].get<std::size_t>()));
    slot[u["unit"].get<std::size_t>() - 1] = u["result"];
  }
  std::set<long long> units;
  std::set<std::string> runs;
  for (const nlohmann::json& record : records()) {
    const std::string result = record["result"];
    recorded[record["port"]].push_back(result == "loaded" ? "loaded" : "failed");
    units.insert(record["unit"].get<long long>());
    runs.insert(record["station_run"].get<std::string>());
    EXPECT_EQ(record["slot"].get<std::string>(),
              "S" + record["port"].get<std::string>().substr(links_.size() + 5));
  }
  EXPECT_EQ(recorded, simulated);
  EXPECT_EQ(recorded[links_ + "/slot7"], std::vector<std::string>(3, "failed"))
      << "quarantined after 3: no load there after them";
  EXPECT_EQ(units.size(), 178u) << "each unit its own number";
  EXPECT_EQ(*units.begin(), 1);
  EXPECT_EQ(*units.rbegin(), 178);
  EXPECT_EQ(runs.size(), 1u);

  EXPECT_NE(station.out.find("S7: quarantined after 3 failed units\n"), std::string::npos);
  EXPECT_NE(station.out.find("S7: 0 loaded, 3 failed (3 refused), quarantined\n"),
            std::string::npos);
  EXPECT_NE(station.out.find("S6: 24 loaded, 1 failed (1 transfer failed), mean "),
            std::string::npos);
  EXPECT_NE(station.out.find("8 slots: 171 loaded, 7 failed, yield 96.1%"), std::string::npos)
      << station.out;
  // The totals line ends with the record chain's head: the file's last
  // record, whole, and the events' last word.
  const std::string kHead = " units/h, 1 quarantined, record chain head ";
  const std::size_t headAt = station.out.find(kHead);
  ASSERT_NE(headAt, std::string::npos) << station.out;
  const std::string chainHead = station.out.substr(headAt + kHead.size(), 64);
  ASSERT_EQ(station.out.substr(headAt + kHead.size() + 64, 1), "\n") << station.out;
  {
    e2e::Process verify;
    ASSERT_TRUE(verify.start(
        {REPORT_PATH, "--verify", "--head", chainHead, dir_ + "/records.jsonl"}, dir_));
    const RunResult verified = verify.wait(30000);
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("whole, 178 lines, head " + chainHead), std::string::npos)
        << verified.out;
    // Without its last record the file no longer reaches that head.
    std::string text = e2e::readText(dir_ + "/records.jsonl");
    text.pop_back();
    text.resize(text.rfind('\n') + 1);
    const std::string cut = dir_ + "/records-cut.jsonl";
    ASSERT_TRUE(e2e::writeFile(cut, e2e::Bytes(text.begin(), text.end())));
    e2e::Process again;
    ASSERT_TRUE(again.start({REPORT_PATH, "--verify", "--head", chainHead, cut}, dir_));
    const RunResult refused = again.wait(30000);
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find(cut + ": the head " + chainHead + " is no line of the file"),
              std::string::npos)
        << refused.out;
  }
  // Never two slots' bytes in one line.
  std::istringstream lines(station.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.rfind('S', 0) == 0 || line.find("bytes") != std::string::npos ||
                line.rfind("Stopping", 0) == 0 || line.rfind("8 slots", 0) == 0)
        << line;
    if (line.rfind('S', 0) == 0) {
      EXPECT_EQ(line.find(": S", 1), std::string::npos) << line;
    }
  }
  // The events: one ended per record, and the quarantine. A removal names
  // the unit that went, one that ended in that slot; only the units put in
  // the quarantined slot went unloaded.
  int ended = 0, quarantined = 0, removedUnits = 0;
  std::set<std::pair<std::string, long long>> endedUnits, removedOnce;
  std::istringstream events(e2e::readText(dir_ + "/events.jsonl"));
  for (std::string line; std::getline(events, line);) {
    const nlohmann::json e = nlohmann::json::parse(line);
    EXPECT_EQ(e["schema"], 1) << line;
    if (e["event"] == "ended") {
      ++ended;
      endedUnits.insert({e["slot"].get<std::string>(), e["unit"].get<long long>()});
    }
    if (e["event"] == "quarantined") {
      ++quarantined;
      EXPECT_EQ(e["slot"], "S7");
    }
    if (e["event"] == "removed") {
      if (e["unit"].is_null()) {
        EXPECT_EQ(quarantined, 1) << line;
        EXPECT_EQ(e["slot"], "S7") << line;
        continue;
      }
      ++removedUnits;
      const std::pair<std::string, long long> unit{e["slot"], e["unit"].get<long long>()};
      EXPECT_EQ(endedUnits.count(unit), 1u) << line;
      EXPECT_TRUE(removedOnce.insert(unit).second) << line;
    }
  }
  EXPECT_EQ(ended, 178);
  EXPECT_EQ(quarantined, 1);
  {
    std::string text = e2e::readText(dir_ + "/events.jsonl");
    text.pop_back();
    const nlohmann::json last = nlohmann::json::parse(text.substr(text.rfind('\n') + 1));
    EXPECT_EQ(last["event"], "closed");
    EXPECT_EQ(last["chain_head"], chainHead);
  }
  // The last unit of a slot may go after the station stopped.
  EXPECT_GE(removedUnits, ended - 8);
  EXPECT_TRUE(std::filesystem::is_empty(links_));
}

// The same station from the command line, and from a station file in a
// folder of its own (its relative paths taken from there).
TEST_F(StationRehearsal, CountEndsTheStationWithItsSummary) {
  for (const bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "station file" : "command line");
    makeInputs(100, 60);
    std::filesystem::remove(dir_ + "/records.jsonl");
    startPlayer({"--slots", "2", "--units", "6", "--gap", "100", "--idle", "200",
                 "--station-timeout", "120"});
    std::string records = dir_ + "/records.jsonl";
    if (fromFile) {
      const std::string conf = folder("conf");
      records = conf + "/from-file.jsonl";
      const std::string text =
          "[station]\nfast = true\ncount = 4\nreport = \"from-file.jsonl\"\n"
          "[[slot]]\nname = \"S1\"\nport = \"../links/slot1\"\n"
          "[[slot]]\nname = \"S2\"\nport = \"../links/slot2\"\n";
      ASSERT_TRUE(e2e::writeFile(conf + "/st.toml", e2e::Bytes(text.begin(), text.end())));
      std::vector<std::string> argv = Config::get().loaderCommand;
      argv.insert(argv.end(), {"--station", conf + "/st.toml", "--no-wait"});
      ASSERT_TRUE(station_.start(argv, dir_, dir_ + "/station.err"));
    } else {
      startStation(2, {"--fast", "--count", "4"});
    }
    const RunResult station = station_.wait(120000);
    lastErr_ = station.err;
    ASSERT_FALSE(station.timedOut);
    EXPECT_EQ(station.exitCode, 0) << station.out;
    EXPECT_NE(station.out.find("Stopping: no new load starts"), std::string::npos) << station.out;
    std::vector<nlohmann::json> all;
    std::istringstream lines(e2e::readText(records));
    for (std::string line; std::getline(lines, line);) all.push_back(nlohmann::json::parse(line));
    // The loads in progress when the 4th loaded end too: one more at most.
    EXPECT_GE(all.size(), 4u);
    EXPECT_LE(all.size(), 5u);
    for (const nlohmann::json& r : all) {
      EXPECT_EQ(r["result"], "loaded");
      EXPECT_EQ(r["mode"], "fast");
    }
    EXPECT_NE(station.out.find("2 slots: " + std::to_string(all.size()) + " loaded, 0 failed"),
              std::string::npos)
        << station.out;
    EXPECT_NE(station.out.find("\nDone... Press any key\n"), std::string::npos);
    player_.signal(SIGTERM);
    player_.wait(20000);
  }
}

// Gates of real programs (through /bin/sh, as a line's scripts are): slot 1's
// release crashes and slot 3's prints megabytes and says no, so their units
// are held and sent nothing; slot 2's check fails and slot 4's hangs with a
// child past its timeout, so their loaded units are check-failed.
TEST_F(StationRehearsal, GatesHoldSomeUnitsAndFailTheCheckOfOthers) {
  const e2e::Bytes image = makeInputs(100, 60);
  ASSERT_TRUE(e2e::writeFile(dir_ + "/image.bin", image));
  const std::string checked = folder("checked");
  // A held unit's device hears nothing and ends by its own timeout.
  startPlayer({"--slots", "6", "--units", "3", "--gap", "100", "--idle", "200", "--fault",
               "1=--timeout 1", "--fault", "3=--timeout 1", "--image", dir_ + "/image.bin",
               "--station-timeout", "120"});
  const std::string release = R"(read unit; case $BASELOADER_SLOT in
  S1) kill -SEGV $$ ;;
  S3) head -c 3000000 /dev/zero | tr '\0' n; echo; echo later; exit 7 ;;
esac; exit 0)";
  const std::string check =
      "cat > '" + checked + R"(/'$BASELOADER_UNIT.json; case $BASELOADER_SLOT in
  S2) echo "S2 read back $BASELOADER_RESULT, not good"; exit 5 ;;
  S4) sleep 60 & sleep 60 ;;
esac; exit 0)";
  startStation(6, {"--fast", "--quarantine", "0", "--events", dir_ + "/events.jsonl",
                   "--gate-timeout", "0.5", "--before-unit", "/bin/sh", "-c", release, "release",
                   ";", "--after-unit", "/bin/sh", "-c", check, "check", ";"});
  const RunResult player = endPlayer(150000);
  ASSERT_FALSE(player.timedOut);
  station_.signal(SIGINT);
  const RunResult station = station_.wait(30000);
  lastErr_ += station.err;
  EXPECT_EQ(station.exitCode, 130) << station.out;
  EXPECT_NE(player.out.find("station: 6 slots x 3 units: 12 loaded, 0 failed, 6 untouched\n"),
            std::string::npos)
      << player.out;

  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"S1", {"held", "before-unit gate killed by signal 11"}},
      {"S2", {"check-failed", "S2 read back loaded, not good"}},
      {"S3", {"held", std::string(200, 'n')}},
      {"S4", {"check-failed", "after-unit gate timed out after 0.5 s"}},
      {"S5", {"loaded", ""}},
      {"S6", {"loaded", ""}},
  };
  std::map<std::string, int> units;
  for (const nlohmann::json& r : records()) {
    const std::string slot = r["slot"];
    ++units[slot];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["result"], expected.at(slot).first);
    EXPECT_EQ(r["reason"].is_null() ? "" : r["reason"].get<std::string>(),
              expected.at(slot).second);
    if (r["result"] == "held") {
      EXPECT_EQ(r["requests_sent"], 0);
      EXPECT_FALSE(
          std::filesystem::exists(checked + "/" + std::to_string(r["unit"].get<int>()) + ".json"))
          << "no check of a unit never loaded";
      continue;
    }
    EXPECT_EQ(r["blocks_accepted"], 3);
    // The check read the load's record, as it stood before the check.
    const std::string seen =
        e2e::readText(checked + "/" + std::to_string(r["unit"].get<int>()) + ".json");
    ASSERT_FALSE(seen.empty());
    const nlohmann::json told = nlohmann::json::parse(seen);
    EXPECT_EQ(told["result"], "loaded");
    EXPECT_EQ(told["unit"], r["unit"]);
    EXPECT_EQ(told["slot"], r["slot"]);
  }
  for (const auto& [slot, n] : units) EXPECT_EQ(n, 3) << slot;
  EXPECT_EQ(units.size(), 6u);
  EXPECT_NE(station.out.find("S1: 0 loaded, 0 failed, 3 held\n"), std::string::npos) << station.out;
  EXPECT_NE(station.out.find("S4: 0 loaded, 3 failed (3 check failed)\n"), std::string::npos);
  EXPECT_NE(station.out.find("6 slots: 6 loaded, 6 failed, yield 50.0%"), std::string::npos);
  EXPECT_NE(station.out.find("units/h, 6 held, record chain head "), std::string::npos);
  EXPECT_NE(station.out.find("S1: held: before-unit gate killed by signal 11\n"),
            std::string::npos);
  EXPECT_NE(station.out.find("S2: check failed: S2 read back loaded, not good\n"),
            std::string::npos);
  // Each unit's end in the events as in its record.
  std::map<std::string, int> ended;
  std::istringstream events(e2e::readText(dir_ + "/events.jsonl"));
  for (std::string line; std::getline(events, line);) {
    const nlohmann::json e = nlohmann::json::parse(line);
    if (e["event"] == "ended")
      ++ended[e["slot"].get<std::string>() + " " + e["result"].get<std::string>()];
  }
  EXPECT_EQ(ended, (std::map<std::string, int>{{"S1 held", 3},
                                               {"S2 check-failed", 3},
                                               {"S3 held", 3},
                                               {"S4 check-failed", 3},
                                               {"S5 loaded", 3},
                                               {"S6 loaded", 3}}));
}

// The first Ctrl-C leaves a gate in progress alone, as it leaves a load; a
// second one ends it with its child at once, and the unit is interrupted
// with nothing sent.
TEST_F(StationRehearsal, ASecondCtrlCEndsAGateInProgressWithItsChild) {
  const auto gone = [](const std::string& pid) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string all;
      if (!std::getline(stat, all)) return true;
      const std::size_t close = all.rfind(')');
      if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z')
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const struct {
    const char* name;
    int interrupts;
    const char* result;
  } cases[] = {{"one Ctrl-C", 1, "loaded"}, {"two Ctrl-C", 2, "interrupted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeInputs(100, 60);
    std::filesystem::remove(dir_ + "/records.jsonl");
    const std::string pidFile = dir_ + "/gate-child.pid";
    std::filesystem::remove(pidFile);
    said_.clear();
    startPlayer({"--slots", "1", "--units", "2", "--gap", "100", "--idle", "200",
                 "--station-timeout", "60"});
    std::string script = "sleep 2 & echo $! > '";
    script.append(pidFile).append("'.new; mv '").append(pidFile).append("'.new '");
    script.append(pidFile).append("'; wait");
    startStation(1, {"--fast", "--before-unit", "/bin/sh", "-c", script, ";"});
    std::string child;
    for (int i = 0; i < 3000 && child.empty(); ++i) {
      child = e2e::readText(pidFile);
      if (child.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(child.empty()) << "the gate never started";
    child.erase(child.find_last_not_of('\n') + 1);
    std::uint64_t lastSignal = 0;
    for (int k = 0; k < c.interrupts; ++k) {
      if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      station_.signal(SIGINT);
      lastSignal = e2e::nowMs();
    }
    const RunResult station = station_.wait(30000);
    ASSERT_FALSE(station.timedOut);
    EXPECT_EQ(station.exitCode, 130) << station.out;
    const std::vector<nlohmann::json> all = records();
    ASSERT_EQ(all.size(), 1u) << station.out;
    EXPECT_EQ(all[0]["result"], c.result) << all[0];
    if (c.interrupts == 2) {
      EXPECT_LT(e2e::nowMs() - lastSignal, 1500u) << "not at once";
      EXPECT_EQ(all[0]["reason"], "before-unit gate interrupted");
      EXPECT_EQ(all[0]["requests_sent"], 0);
      EXPECT_TRUE(gone(child)) << "the gate's child " << child << " lives on";
    }
    player_.signal(SIGTERM);
    player_.wait(20000);
  }
}

// At the default speed a load of 8 blocks lasts about 9 s: long enough to
// be interrupted in the middle with blocks still to send (a signal also
// ends the wait for a reply that has come whole, which then counts).
TEST_F(StationRehearsal, CtrlCStopsTwiceCancelsAndSigtermCancels) {
  const struct {
    const char* name;
    std::vector<int> signals;
    const char* result;
    int exitCode;
  } cases[] = {{"one Ctrl-C", {SIGINT}, "loaded", 130},
               {"two Ctrl-C", {SIGINT, SIGINT}, "interrupted", 130},
               {"SIGTERM", {SIGTERM}, "interrupted", 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeInputs(300, 200);  // 8 blocks
    std::filesystem::remove(dir_ + "/records.jsonl");
    said_.clear();
    startPlayer({"--slots", "1", "--units", "3", "--gap", "100", "--idle", "200",
                 "--station-timeout", "60"});
    startStation(1, {});
    ASSERT_TRUE(stationSaid("S1: loading unit 1")) << said_;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::uint64_t lastSignal = 0;
    for (std::size_t k = 0; k < c.signals.size(); ++k) {
      if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      station_.signal(c.signals[k]);
      lastSignal = e2e::nowMs();
    }
    const RunResult station = station_.wait(30000);
    ASSERT_FALSE(station.timedOut);
    if (std::string(c.result) == "interrupted") {
      // At once: the read in progress (up to a second long) is cut short.
      EXPECT_LT(e2e::nowMs() - lastSignal, 900u);
    }
    const std::string out = said_ + station.out;
    EXPECT_EQ(station.exitCode, c.exitCode) << out;
    const std::vector<nlohmann::json> all = records();
    ASSERT_EQ(all.size(), 1u) << "no unit after the stop";
    EXPECT_EQ(all[0]["result"], c.result) << out << e2e::readText(dir_ + "/station.err");
    if (c.signals.size() == 1 && c.signals[0] == SIGINT) {
      // The load in progress did not feel it: one try a block, as without it.
      EXPECT_EQ(all[0]["retries"], 0) << all[0];
      EXPECT_EQ(all[0]["requests_sent"], 8) << all[0];
    }
    EXPECT_NE(out.find("Stopping: no new load starts"), std::string::npos) << out;
    EXPECT_NE(out.find("1 slot: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Press any key"), std::string::npos) << "no wait after a signal";
    player_.signal(SIGTERM);
    player_.wait(20000);
  }
}

TEST_F(StationRehearsal, NextKeyIsDrivenByTheSlotsNameOnStandardInput) {
  makeInputs(100, 60);
  // A fixed line: one device that serves two runs on the same port.
  const std::string port = startSim({"--runs", "2"});
  const std::string fifo = dir_ + "/commands";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int commands = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(commands, 0);
  std::vector<std::string> argv = Config::get().loaderCommand;
  argv.insert(argv.end(), {"--watch", "--fast", "--no-wait", "--next", "key", "--report",
                           dir_ + "/records.jsonl", "A1=" + port});
  ASSERT_TRUE(station_.start(argv, dir_, dir_ + "/station.err", fifo));
  for (int unit = 1; unit <= 2; ++unit) {
    ASSERT_TRUE(stationSaid("A1: waiting for the next unit")) << said_;
    // Nothing loads while the operator has not said so.
    EXPECT_EQ(records().size(), static_cast<std::size_t>(unit - 1));
    const std::string line = unit == 1 ? "nobody\nA1\n" : "A1\n";
    ASSERT_EQ(write(commands, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(stationSaid("A1: loaded, 3 blocks")) << said_;
  }
  ASSERT_TRUE(stationSaid("A1: waiting for the next unit")) << said_;
  station_.signal(SIGINT);
  const RunResult station = station_.wait(20000);
  close(commands);
  EXPECT_EQ(station.exitCode, 130) << said_ << station.out;
  const std::vector<nlohmann::json> all = records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["unit"], 1);
  EXPECT_EQ(all[1]["unit"], 2);
  EXPECT_NE(e2e::readText(dir_ + "/station.err").find("nobody"), std::string::npos)
      << "an unknown command is said";
}

// The station's own software ends it with `stop`: no signal, so the exit
// code is that of a station that ends by itself; a command it cannot take
// is refused on standard error with its reason.
TEST_F(StationRehearsal, StopOnStandardInputEndsTheStationAsItsOwnEnd) {
  makeInputs(100, 60);
  const std::string port = startSim({"--runs", "1"});
  const std::string fifo = dir_ + "/commands";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int commands = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(commands, 0);
  std::vector<std::string> argv = Config::get().loaderCommand;
  argv.insert(argv.end(), {"--watch", "--fast", "--no-wait", "--next", "key", "--report",
                           dir_ + "/records.jsonl", "A1=" + port});
  ASSERT_TRUE(station_.start(argv, dir_, dir_ + "/station.err", fifo));
  ASSERT_TRUE(stationSaid("A1: waiting for the next unit")) << said_;
  const std::string lines = "clear A1\nA1\n";
  ASSERT_EQ(write(commands, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ASSERT_TRUE(stationSaid("A1: loaded, 3 blocks")) << said_;
  const std::string stop = "stop\n";
  ASSERT_EQ(write(commands, stop.data(), stop.size()), static_cast<ssize_t>(stop.size()));
  const RunResult station = station_.wait(20000);
  close(commands);
  EXPECT_EQ(station.exitCode, 0) << said_ << station.out;
  EXPECT_NE(station.out.find("Stopping: no new load starts"), std::string::npos) << station.out;
  EXPECT_EQ(records().size(), 1u);
  EXPECT_NE(e2e::readText(dir_ + "/station.err").find("baseloader: slot A1 is not quarantined\n"),
            std::string::npos)
      << e2e::readText(dir_ + "/station.err");
}

// --next scan through standard input, as a scanner's software types: each
// unit loads only once its serial is scanned (slot 4's never are, and never
// load), a scan before the unit comes waits for it and a second one replaces
// it; a malformed serial, one against the pattern, one for no slot, and one
// loaded already (by this station, or in a gzip history) are each refused
// in a line naming it; reload lets one through once. Records and events
// carry every unit's serial.
TEST_F(StationRehearsal, ScannedSerialsGateEveryUnitAndAreRecorded) {
  const e2e::Bytes image = makeInputs(100, 60);
  ASSERT_TRUE(e2e::writeFile(dir_ + "/image.bin", image));
  // A record of another station's, kept gzipped: SN-3003 was loaded there.
  const std::string old =
      R"({"schema":1,"host":"bench-9","end":"2026-11-30T10:00:00.000Z","result":"loaded",)"
      R"("slot":"B2","unit_serial":"SN-3003"})"
      "\n";
  ASSERT_TRUE(e2e::writeFile(dir_ + "/old.jsonl", e2e::Bytes(old.begin(), old.end())));
  ASSERT_EQ(std::system(("gzip -f '" + dir_ + "/old.jsonl'").c_str()), 0);
  const std::string fifo = dir_ + "/scans";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int scans = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(scans, 0);
  const auto type = [&](const std::string& lines) {
    ASSERT_EQ(write(scans, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  };
  startStation(4,
               {"--fast", "--next", "scan", "--serial-pattern", "SN-[0-9]{4}", "--unique-serial",
                "--history", dir_ + "/old.jsonl.gz", "--events", dir_ + "/events.jsonl"},
               fifo);
  // Before slot 1's first unit is there: the second scan replaces the first.
  type("S1 SN-1000\nS1 SN-1001\n");
  ASSERT_TRUE(stationSaid("S1: serial SN-1001 replaces SN-1000")) << said_;
  constexpr int kUnits = 5;
  startPlayer({"--slots", "4", "--units", std::to_string(kUnits), "--gap", "100", "--idle", "200",
               "--fault", "4=--timeout 1", "--image", dir_ + "/image.bin", "--station-timeout",
               "120"});
  std::map<int, int> present;  // appearances by slot
  int loaded = 0;
  const std::uint64_t until = e2e::nowMs() + 120000;
  while (loaded < 3 * kUnits && e2e::nowMs() < until) {
    const std::string line = station_.readLine(until - e2e::nowMs());
    said_ += line + "\n";
    if (line.find(": loaded, ") != std::string::npos) ++loaded;
    if (line.size() < 3 || line[0] != 'S' || line.find(": device present") != 2) continue;
    const int slot = line[1] - '0';
    const int unit = ++present[slot];
    if (slot == 4 || (slot == 1 && unit == 1)) continue;
    const std::string serial = "SN-" + std::to_string(slot) + "00" + std::to_string(unit);
    const std::string scan = "S" + std::to_string(slot) + " " + serial + "\n";
    if (slot == 1 && unit == 3)
      type("S1 SN 12\nS1 XX-0001\nS1 SN-1001\nS7 SN-1003\n" + scan);
    else if (slot == 2 && unit == 3)
      type("S2 SN-2001\nreload SN-2001\nS2 SN-2001\n");
    else if (slot == 3 && unit == 3)
      type(scan + "S3 SN-3903\n");
    else
      type(scan);
  }
  ASSERT_EQ(loaded, 3 * kUnits) << said_;
  const RunResult player = endPlayer(60000);
  ASSERT_FALSE(player.timedOut);
  station_.signal(SIGINT);
  const RunResult station = station_.wait(30000);
  close(scans);
  const std::string err = e2e::readText(dir_ + "/station.err");
  EXPECT_EQ(station.exitCode, 130) << said_ << station.out << err;
  // Slot 4's units, never scanned, were never touched.
  EXPECT_NE(player.out.find("station: 4 slots x 5 units: 15 loaded, 0 failed, 5 untouched\n"),
            std::string::npos)
      << player.out;

  std::map<std::string, std::string> serialOf;  // by slot and unit, "S1/3"
  std::map<std::string, bool> reloadOf;
  for (const nlohmann::json& r : records()) {
    EXPECT_EQ(r["result"], "loaded") << r.dump();
    EXPECT_NE(r["slot"], "S4") << r.dump();
    serialOf[r["slot"].get<std::string>() + "/" + std::to_string(r["unit"].get<long long>())] =
        r["unit_serial"];
    reloadOf[r["unit_serial"]] = r["reload"];
  }
  std::multiset<std::string> serials;
  for (const auto& [unit, serial] : serialOf) serials.insert(serial);
  std::multiset<std::string> expected;
  for (int slot = 1; slot <= 3; ++slot)
    for (int unit = 1; unit <= kUnits; ++unit)
      expected.insert("SN-" + std::to_string(slot) + "00" + std::to_string(unit));
  // Slot 2's third unit is SN-2001 again, by reload; slot 3's is SN-3903.
  expected.erase(expected.find("SN-2003"));
  expected.insert("SN-2001");
  expected.erase(expected.find("SN-3003"));
  expected.insert("SN-3903");
  EXPECT_EQ(serials, expected);
  EXPECT_EQ(reloadOf["SN-2001"], true);
  EXPECT_EQ(reloadOf["SN-1001"], false);

  for (const std::string& refusal :
       {std::string(R"(baseloader: serial "SN 12": a serial is 1 to 64 printable characters )"
                    "without blanks\n"),
        std::string(R"(baseloader: serial "XX-0001" does not match --serial-pattern SN-[0-9]{4})"
                    "\n"),
        std::string(R"(baseloader: serial "S7 SN-1003": a serial is 1 to 64 printable)"),
        std::string(R"(baseloader: serial "SN-3003" was loaded at 2026-11-30T10:00:00.000Z on )"
                    "bench-9 slot B2 (reload SN-3003 to load it again)\n")})
    EXPECT_NE(err.find(refusal), std::string::npos) << refusal << "\n" << err;
  // Loaded by this station moments before: refused, naming this host and slot.
  EXPECT_NE(err.find(R"(baseloader: serial "SN-1001" was loaded at 20)"), std::string::npos) << err;
  EXPECT_NE(err.find(" slot S1 (reload SN-1001 to load it again)\n"), std::string::npos) << err;
  EXPECT_NE(err.find(R"(baseloader: serial "SN-2001" was loaded at 20)"), std::string::npos) << err;

  // Every event of a unit carries its serial, the record's.
  int scanned = 0;
  std::istringstream events(e2e::readText(dir_ + "/events.jsonl"));
  for (std::string line; std::getline(events, line);) {
    const nlohmann::json e = nlohmann::json::parse(line);
    if (e["event"] == "scanned") {
      ++scanned;
      EXPECT_TRUE(e["unit"].is_null()) << line;
      if (e["unit_serial"] == "SN-1001") {
        EXPECT_EQ(e["replaces"], "SN-1000") << line;
      }
    }
    if (e["event"] == "started" || e["event"] == "progress" || e["event"] == "ended") {
      const std::string key =
          e["slot"].get<std::string>() + "/" + std::to_string(e["unit"].get<long long>());
      EXPECT_EQ(e["unit_serial"], serialOf[key]) << line;
    }
  }
  EXPECT_EQ(scanned, 2 + 3 * kUnits - 1) << "one per serial taken";
  player_.signal(SIGTERM);
  player_.wait(20000);
}

// A shift on the line: the player's scanner types each unit's serial as it
// appears, with mistakes among them; the gates decide by the serial, and
// some of them crash, hang or talk too much. Every record agrees with the
// shift's own list, and a held unit's device heard nothing. (A gate's
// timeout of 2 s: no shell on a busy machine takes that long to start.)
TEST_F(StationRehearsal, AShiftOfScannedAndGatedUnitsAgreesWithItsOwnList) {
  const e2e::Bytes image = makeInputs(100, 60);
  ASSERT_TRUE(e2e::writeFile(dir_ + "/image.bin", image));
  constexpr int kSlots = 8;
  constexpr int kUnits = 20;
  const auto serialOf = [](int slot, int unit) {
    char text[16];
    std::snprintf(text, sizeof text, "SN-%02d%02d", slot, unit);
    return std::string(text);
  };
  const std::string release = R"(case $BASELOADER_SERIAL in
  SN-??03) echo "no release for $BASELOADER_SERIAL"; echo more; exit 1 ;;
  SN-0107) kill -SEGV $$ ;;
  SN-0209) sleep 60 ;;
  SN-0311) head -c 3000000 /dev/zero | tr '\0' m; exit 4 ;;
  SN-0413) exit 3 ;;
esac; exit 0)";
  const std::string check = R"(case $BASELOADER_SERIAL in
  SN-??05) echo "read back $BASELOADER_RESULT, wrong"; exit 5 ;;
  SN-0612) kill -SEGV $$ ;;
  SN-0714) sleep 60 ;;
  SN-0816) head -c 3000000 /dev/zero | tr '\0' k; exit 0 ;;
  SN-0817) head -c 3000000 /dev/zero | tr '\0' k; exit 6 ;;
esac; exit 0)";
  struct Expected {
    int slot;
    std::string result, reason;
  };
  std::map<std::string, Expected> expected;  // by serial
  for (int slot = 1; slot <= kSlots; ++slot)
    for (int unit = 1; unit <= kUnits; ++unit)
      expected[serialOf(slot, unit)] = {slot, "loaded", ""};
  for (int slot = 1; slot <= kSlots; ++slot) {
    expected[serialOf(slot, 3)] = {slot, "held", "no release for " + serialOf(slot, 3)};
    expected[serialOf(slot, 5)] = {slot, "check-failed", "read back loaded, wrong"};
  }
  expected["SN-0107"] = {1, "held", "before-unit gate killed by signal 11"};
  expected["SN-0209"] = {2, "held", "before-unit gate timed out after 2 s"};
  expected["SN-0311"] = {3, "held", std::string(200, 'm')};
  expected["SN-0413"] = {4, "held", "before-unit gate exited 3"};
  expected["SN-0612"] = {6, "check-failed", "after-unit gate killed by signal 11"};
  expected["SN-0714"] = {7, "check-failed", "after-unit gate timed out after 2 s"};
  expected["SN-0817"] = {8, "check-failed", std::string(200, 'k')};

  // The scanner: each unit's serial, after a few mistakes on some units.
  std::vector<std::string> player = {"--slots",
                                     std::to_string(kSlots),
                                     "--units",
                                     std::to_string(kUnits),
                                     "--gap",
                                     "50",
                                     "--idle",
                                     "200",
                                     "--image",
                                     dir_ + "/image.bin",
                                     "--station-timeout",
                                     "120",
                                     "--scans",
                                     dir_ + "/scans"};
  const std::map<std::string, std::vector<std::string>> mistakes = {
      {"1/2", {"S1 SN 12", "S1 XX-0102"}},  // a blank in it; not the pattern
      {"2/4", {"S9 SN-0204"}},              // a slot the station does not have
      {"3/6", {"S3 SN-0302"}},              // its slot's unit 2, loaded already
  };
  for (int slot = 1; slot <= kSlots; ++slot)
    for (int unit = 1; unit <= kUnits; ++unit) {
      const std::string where = std::to_string(slot) + "/" + std::to_string(unit);
      if (const auto m = mistakes.find(where); m != mistakes.end())
        for (const std::string& line : m->second)
          player.insert(player.end(), {"--scan", std::string(where).append("=").append(line)});
      player.insert(player.end(),
                    {"--scan", where + "=S" + std::to_string(slot) + " " + serialOf(slot, unit)});
      // A held unit's device hears nothing and ends by its own timeout.
      if (expected[serialOf(slot, unit)].result == "held")
        player.insert(player.end(), {"--fault", where + "=--timeout 1"});
    }
  const std::string fifo = dir_ + "/scans";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open for the whole shift: the station never sees its input end.
  const int scans = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(scans, 0);
  startStation(kSlots,
               {"--fast",
                "--next",
                "scan",
                "--serial-pattern",
                "SN-[0-9]{4}",
                "--unique-serial",
                "--quarantine",
                "0",
                "--gate-timeout",
                "2",
                "--before-unit",
                "/bin/sh",
                "-c",
                release,
                "release",
                ";",
                "--after-unit",
                "/bin/sh",
                "-c",
                check,
                "check",
                ";"},
               fifo);
  startPlayer(player);
  const RunResult played = endPlayer(150000);
  ASSERT_FALSE(played.timedOut);
  station_.signal(SIGINT);
  const RunResult station = station_.wait(30000);
  close(scans);
  const std::string err = e2e::readText(dir_ + "/station.err");
  EXPECT_EQ(station.exitCode, 130) << station.out << err;
  int held = 0;
  for (const auto& [serial, e] : expected) held += e.result == "held" ? 1 : 0;
  EXPECT_NE(played.out.find("station: 8 slots x 20 units: " + std::to_string(160 - held) +
                            " loaded, 0 failed, " + std::to_string(held) + " untouched\n"),
            std::string::npos)
      << played.out << err;

  // Every unit once, under its own serial, as the list says.
  std::set<std::string> seen;
  for (const nlohmann::json& r : records()) {
    SCOPED_TRACE(r.dump().substr(0, 600));
    ASSERT_TRUE(r["unit_serial"].is_string()) << "a unit without a serial";
    const std::string serial = r["unit_serial"];
    ASSERT_EQ(expected.count(serial), 1u);
    EXPECT_TRUE(seen.insert(serial).second) << "twice";
    const Expected& e = expected[serial];
    EXPECT_EQ(r["slot"], "S" + std::to_string(e.slot));
    EXPECT_EQ(r["result"], e.result);
    EXPECT_EQ(r["reason"].is_null() ? "" : r["reason"].get<std::string>(), e.reason);
    if (e.result == "held") {
      EXPECT_EQ(r["requests_sent"], 0);
    }
  }
  EXPECT_EQ(seen.size(), expected.size());

  // The devices' own side: a held unit's got nothing, every other one the image.
  const nlohmann::json tally = nlohmann::json::parse(e2e::readText(dir_ + "/tally.json"));
  ASSERT_EQ(tally["units"].size(), expected.size());
  for (const nlohmann::json& u : tally["units"]) {
    SCOPED_TRACE(u.dump());
    const int slot = std::stoi(u["slot"].get<std::string>().substr(4));
    const Expected& e = expected[serialOf(slot, u["unit"].get<int>())];
    EXPECT_EQ(u["result"], e.result == "held" ? "untouched" : "loaded");
    if (e.result == "held") {
      EXPECT_EQ(u["tries"], 0);
    }
  }

  for (const std::string& refusal :
       {std::string(R"(baseloader: serial "SN 12": a serial is 1 to 64 printable characters )"
                    "without blanks\n"),
        std::string(R"(baseloader: serial "XX-0102" does not match --serial-pattern SN-[0-9]{4})"
                    "\n"),
        std::string(R"(baseloader: serial "S9 SN-0204": a serial is 1 to 64 printable)"),
        std::string(R"(baseloader: serial "SN-0302" was loaded at 20)")})
    EXPECT_NE(err.find(refusal), std::string::npos) << refusal << "\n" << err;
}

// Nobody reads the station's standard output (its events with it, or an
// events FIFO), nor its standard error (the trace): every unit loads and is
// recorded; a reader that comes back later gets every event; SIGTERM ends it
// at once with its records whether anyone reads or not.
TEST_F(StationRehearsal, OutputNobodyReadsHoldsNoUnitNorTheEnd) {
  const struct {
    const char* name;
    bool eventsFifo;  // else --events -, on standard output
    bool resume;
  } cases[] = {{"events on standard output, never read", false, false},
               {"an events FIFO, read again later", true, true},
               {"events on standard output, read again later", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeInputs(100, 60);
    for (const char* name : {"records.jsonl", "out.fifo", "err.fifo", "events.fifo"})
      std::filesystem::remove(dir_ + "/" + name);
    StalledFifo out, err, events;
    ASSERT_TRUE(out.make(dir_ + "/out.fifo"));
    ASSERT_TRUE(err.make(dir_ + "/err.fifo"));
    if (c.eventsFifo) {
      ASSERT_TRUE(events.make(dir_ + "/events.fifo"));
    }
    startPlayer({"--slots", "2", "--units", "2", "--gap", "100", "--idle", "200",
                 "--station-timeout", "120"});
    std::vector<std::string> argv = {"/bin/sh", "-c", R"(exec "$0" "$@" > out.fifo)"};
    const std::vector<std::string>& loader = Config::get().loaderCommand;
    argv.insert(argv.end(), loader.begin(), loader.end());
    argv.insert(argv.end(),
                {"--watch", "--fast", "--no-wait", "--trace", "--report", dir_ + "/records.jsonl",
                 "--events", c.eventsFifo ? dir_ + "/events.fifo" : std::string("-")});
    for (int s = 1; s <= 2; ++s)
      argv.push_back("S" + std::to_string(s) + "=" + links_ + "/slot" + std::to_string(s));
    ASSERT_TRUE(station_.start(argv, dir_, dir_ + "/err.fifo"));

    std::vector<nlohmann::json> all;
    for (int i = 0; i < 300 && all.size() < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      all = records();
    }
    ASSERT_EQ(all.size(), 4u) << "every unit loads while nobody reads";
    for (const nlohmann::json& r : all) EXPECT_EQ(r["result"], "loaded");
    if (c.resume) {
      out.resume(false);
      err.resume(false);
      if (c.eventsFifo) events.resume(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::uint64_t sent = e2e::nowMs();
    station_.signal(SIGTERM);
    const RunResult ended = station_.wait(5000);
    EXPECT_FALSE(ended.timedOut) << "SIGTERM ends the station";
    EXPECT_LT(e2e::nowMs() - sent, 4000u) << "within the output's short drain";
    EXPECT_EQ(ended.exitCode, 143) << "signal " << ended.signal;
    EXPECT_EQ(records().size(), 4u);
    if (c.resume) {
      const std::string said = out.resume(true);
      const std::string eventsText = c.eventsFifo ? events.resume(true) : said;
      int ended = 0;
      std::set<long long> units;
      for (const std::string& line : linesOf(eventsText)) {
        if (line.rfind("{\"schema\":", 0) != 0) continue;
        const nlohmann::json e = nlohmann::json::parse(line);
        if (e["event"] == "ended") {
          ++ended;
          units.insert(e["unit"].get<long long>());
          EXPECT_EQ(e["result"], "loaded");
        }
      }
      EXPECT_EQ(ended, 4) << "no event lost";
      EXPECT_EQ(units, (std::set<long long>{1, 2, 3, 4}));
      EXPECT_NE(said.find("S1: loading unit "), std::string::npos);
      EXPECT_NE(said.find("2 slots: 4 loaded, 0 failed"), std::string::npos) << said;
      EXPECT_NE(err.resume(true).find("S2: "), std::string::npos) << "the trace";
    }
    player_.signal(SIGTERM);
    player_.wait(20000);
  }
}

// Each kind of mistake in a station file: one line naming the file, its
// line and column; exit 64; no image written, no port opened.
TEST_F(StationRehearsal, ABadStationFileIsOneLineAndNothingIsOpened) {
  const struct {
    const char* kind;
    const char* text;
    const char* where;
  } cases[] = {
      {"bad TOML", "[station\n", "st.toml:1:"},
      {"unknown key", "[station]\nfats = true\n", "st.toml:2:1:"},
      {"wrong type", "[station]\nquarantine = \"3\"\n", "st.toml:2:"},
      {"slot named twice",
       "[[slot]]\nname = \"A\"\nport = \"/dev/a\"\n[[slot]]\nname = \"A\"\nport = "
       "\"/dev/b\"\n",
       "st.toml:5:"},
      {"port shared",
       "[[slot]]\nname = \"A\"\nport = \"/dev/a\"\n[[slot]]\nname = \"B\"\nport = "
       "\"/dev/a\"\n",
       "st.toml:6:"},
  };
  makeInputs(10, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string file = dir_ + "/st.toml";
    ASSERT_TRUE(e2e::writeFile(file, e2e::Bytes(c.text, c.text + std::strlen(c.text))));
    Process loader;
    std::vector<std::string> argv = Config::get().loaderCommand;
    argv.insert(argv.end(), {"--station", file, "--no-wait"});
    ASSERT_TRUE(loader.start(argv, dir_));
    const RunResult r = loader.wait(10000);
    EXPECT_EQ(r.exitCode, 64) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind(dir_ + "/" + c.where, 0), 0u) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/r640_ext.mgr"));
  }
}

// The board in a real terminal (tmux, TERM=xterm, 100 columns): its
// counters at the end, a quarantined slot cleared by its key, Ctrl-C, and
// the terminal's mode as before.
TEST_F(StationRehearsal, TheBoardInATerminalCountsRightAndTakesTheKeys) {
  if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux not installed";
  makeInputs(300, 80);
  startPlayer({"--slots", "8", "--units", "3", "--gap", "100", "--idle", "200", "--fault",
               "3=--refuse 1:2", "--station-timeout", "120"});
  const std::string tmux = "tmux -L baseloader-e2e-" + std::to_string(getpid()) + " -f /dev/null ";
  std::string script = "cd " + dir_ + " && stty -g > before && TERM=xterm " + BASELOADER_PATH +
                       " --watch --fast --no-wait --events ev.jsonl --report records.jsonl";
  for (int s = 1; s <= 8; ++s)
    script += " S" + std::to_string(s) + "=" + links_ + "/slot" + std::to_string(s);
  script += "; echo exit=$? > status; stty -g > after; sleep 60";
  ASSERT_EQ(std::system((tmux + "new-session -d -x 100 -y 30 '" + script + "'").c_str()), 0);
  const TmuxServer server{tmux};
  auto screen = [&] {
    EXPECT_EQ(std::system((tmux + "capture-pane -p > " + dir_ + "/screen").c_str()), 0);
    return e2e::readText(dir_ + "/screen");
  };
  auto waitScreen = [&](const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      usleep(50 * 1000);
    }
    return false;
  };
  const RunResult player = endPlayer(120000);
  ASSERT_EQ(player.exitCode, 0) << player.out;
  EXPECT_TRUE(waitScreen("21 loaded  3 failed")) << screen();
  const std::string end = screen();
  EXPECT_NE(end.find("yield 87.5%"), std::string::npos) << end;
  EXPECT_NE(end.find("1 quarantined"), std::string::npos) << end;
  EXPECT_NE(end.find("read once at the start"), std::string::npos) << end;
  for (const std::string& line : linesOf(end)) {
    EXPECT_LT(line.size(), 100u) << "never the last column: " << line;
    if (line.rfind("3 S3 ", 0) == 0) {
      EXPECT_NE(line.find("0 loaded   3 failed"), std::string::npos) << line;
      EXPECT_NE(line.find("quarantined"), std::string::npos) << line;
    } else if (line.size() > 2 && line[1] == ' ' && line[2] == 'S') {
      EXPECT_NE(line.find("3 loaded   0 failed"), std::string::npos) << line;
      EXPECT_NE(line.find("waiting"), std::string::npos) << line;
    }
  }
  // Slot 3's key clears it.
  ASSERT_EQ(std::system((tmux + "send-keys 3").c_str()), 0);
  EXPECT_TRUE(waitScreen("0 quarantined")) << screen();
  ASSERT_EQ(std::system((tmux + "send-keys C-c").c_str()), 0);
  for (int i = 0; i < 200 && !std::filesystem::exists(dir_ + "/after"); ++i) usleep(50 * 1000);
  const std::string after = screen();
  EXPECT_NE(after.find("S3: 0 loaded, 3 failed (3 refused)"), std::string::npos) << after;
  EXPECT_NE(after.find("8 slots: 21 loaded, 3 failed, yield 87.5%"), std::string::npos) << after;
  EXPECT_EQ(e2e::readText(dir_ + "/status"), "exit=130\n");
  EXPECT_EQ(e2e::readText(dir_ + "/before"), e2e::readText(dir_ + "/after")) << "terminal mode";
  int cleared = 0;
  for (const std::string& line : linesOf(e2e::readText(dir_ + "/ev.jsonl"))) {
    const nlohmann::json e = nlohmann::json::parse(line);
    if (e["event"] == "cleared") {
      ++cleared;
      EXPECT_EQ(e["slot"], "S3");
    }
  }
  EXPECT_EQ(cleared, 1);
}

// The line form on a terminal: once its count is reached, "Done... Press
// any key" ends on one key, every time (nothing else reads the terminal).
TEST_F(StationRehearsal, TheFinalWaitTakesTheFinalKey) {
  if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux not installed";
  makeInputs(100, 60);
  const std::string tmux =
      "tmux -L baseloader-e2e-key-" + std::to_string(getpid()) + " -f /dev/null ";
  const TmuxServer server{tmux};
  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::filesystem::remove(dir_ + "/status");
    std::filesystem::remove(dir_ + "/records.jsonl");
    startPlayer({"--slots", "1", "--units", "1", "--gap", "100", "--idle", "200",
                 "--station-timeout", "60"});
    std::string loader;
    for (const std::string& word : Config::get().loaderCommand) loader += word + " ";
    const std::string script =
        "cd " + dir_ + " && TERM=xterm " + loader +
        "--watch --plain --fast --count 1 --report records.jsonl S1=" + links_ +
        "/slot1; echo exit=$? > status; sleep 60";
    const std::string session = "run" + std::to_string(run);
    std::string start = tmux;
    start += "new-session -d -s " + session;
    start += " -x 100 -y 30 '" + script;
    start += "'";
    ASSERT_EQ(std::system(start.c_str()), 0);
    auto screen = [&] {
      std::string capture = tmux;
      capture += "capture-pane -p -t " + session;
      capture += " > " + dir_;
      capture += "/screen";
      EXPECT_EQ(std::system(capture.c_str()), 0);
      return e2e::readText(dir_ + "/screen");
    };
    bool waiting = false;
    for (int i = 0; i < 600 && !waiting; ++i) {
      waiting = screen().find("Done... Press any key") != std::string::npos;
      if (!waiting) usleep(50 * 1000);
    }
    ASSERT_TRUE(waiting) << screen();
    // The key comes a while after the prompt, as a person's does.
    usleep(1500 * 1000);
    std::string key = tmux;
    key += "send-keys -t " + session;
    key += " x";
    ASSERT_EQ(std::system(key.c_str()), 0);
    for (int i = 0; i < 100 && !std::filesystem::exists(dir_ + "/status"); ++i) usleep(50 * 1000);
    EXPECT_EQ(e2e::readText(dir_ + "/status"), "exit=0\n") << "one key ends it\n" << screen();
    EXPECT_EQ(records().size(), 1u);
    player_.signal(SIGTERM);
    player_.wait(20000);
  }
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
  }
}

// The record file removed, or rotated, between two units of a shift: every
// later record is in the file that has the name. One that cannot be opened
// anew (no inode left on its file system) loses each later record out
// loud, and the station ends with 74.
TEST_F(StationRehearsal, ARecordFileRemovedOrRotatedMidShiftGetsEveryLaterRecord) {
  // A mount here must never reach the machine: only in the namespace that
  // tests/private-lock-folder.sh made (its mark is its lock folder's mount).
  if (e2e::readText("/proc/self/mounts").find("baseloader-test-") == std::string::npos)
    GTEST_SKIP() << "needs the mount namespace of tests/private-lock-folder.sh";
  const struct {
    const char* name;
    const char* between;  // after unit 1's record, in the disk's folder
    std::vector<long long> named;
    std::vector<long long> rotated;
    int exitCode;
  } cases[] = {
      {"removed", "rm r.jsonl", {2, 3, 4}, {}, 0},
      {"rotated", "mv r.jsonl r.jsonl.1 && touch r.jsonl", {2, 3, 4}, {1}, 0},
      // The removed file keeps its inode while the station holds it open.
      {"no room to make it anew", "rm r.jsonl && touch filler", {}, {}, 74},
  };
  makeInputs(100, 60);
  const std::string disk = folder("disk");
  auto unitsIn = [](const std::string& file) {
    std::vector<long long> units;
    for (const std::string& line : linesOf(e2e::readText(file)))
      units.push_back(nlohmann::json::parse(line).at("unit").get<long long>());
    return units;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("mount -t tmpfs -o size=1m,nr_inodes=3 none " + disk).c_str()), 0);
    const std::string report = disk + "/r.jsonl";
    // Long gaps between units: the file is changed well before the next record.
    startPlayer({"--slots", "1", "--units", "4", "--gap", "1500", "--station-timeout", "120"});
    std::vector<std::string> argv = Config::get().loaderCommand;
    argv.insert(argv.end(), {"--watch", "--no-wait", "--fast", "--count", "4", "--report", report,
                             "S1=" + links_ + "/slot1"});
    ASSERT_TRUE(station_.start(argv, dir_, dir_ + "/station.err"));
    const RunResult station = changeOnceAndEnd([&] { return !unitsIn(report).empty(); },
                                               "cd " + disk + " && " + c.between);
    const std::string& err = lastErr_;
    const std::vector<long long> named = unitsIn(report);
    const std::vector<long long> rotated = unitsIn(report + ".1");
    EXPECT_EQ(std::system(("umount " + disk).c_str()), 0);
    ASSERT_FALSE(station.timedOut);
    EXPECT_EQ(station.exitCode, c.exitCode) << station.out << err;
    EXPECT_EQ(named, c.named);
    EXPECT_EQ(rotated, c.rotated);
    // Each lost record said once, on standard error.
    std::size_t lost = 0;
    for (const std::string& line : linesOf(err))
      if (line.find("The load record could not be written to \"" + report +
                    "\": the file was removed or renamed, and could not be opened anew: ") !=
          std::string::npos)
        ++lost;
    EXPECT_EQ(lost, c.exitCode == 0 ? 0u : 3u) << err;
    EXPECT_NE(station.out.find("1 slot: 4 loaded, 0 failed"), std::string::npos) << station.out;
  }
}

// The events file by its name too: removed or rotated mid-shift, every later
// event is in the file that has the name; one that cannot be made anew is
// said once on standard error and costs no record and no exit code.
TEST_F(StationRehearsal, AnEventsFileRemovedOrRotatedMidShiftGetsEveryLaterEvent) {
  const struct {
    const char* name;
    const char* between;  // after unit 1's ended event, in the test's folder
    std::vector<long long> named;
    std::vector<long long> rotated;
    bool said;
  } cases[] = {
      {"removed", "rm e.jsonl", {2, 3, 4}, {}, false},
      {"rotated", "mv e.jsonl e.jsonl.1 && touch e.jsonl", {2, 3, 4}, {1}, false},
      {"a folder in its place", "rm e.jsonl && mkdir e.jsonl", {}, {}, true},
  };
  makeInputs(100, 60);
  // The units whose ended event a file holds, in order.
  auto endedIn = [](const std::string& file) {
    std::vector<long long> units;
    for (const std::string& line : linesOf(e2e::readText(file))) {
      const nlohmann::json e = nlohmann::json::parse(line);
      if (e["event"] == "ended") units.push_back(e.at("unit").get<long long>());
    }
    return units;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string events = dir_ + "/e.jsonl";
    std::filesystem::remove_all(events);
    std::filesystem::remove(events + ".1");
    std::filesystem::remove(dir_ + "/records.jsonl");
    // Long gaps between units: the file is changed well before the next event.
    startPlayer({"--slots", "1", "--units", "4", "--gap", "1500", "--station-timeout", "120"});
    startStation(1, {"--fast", "--count", "4", "--events", events});
    const RunResult station = changeOnceAndEnd(
        [&] { return e2e::readText(events).find(R"("event":"ended")") != std::string::npos; },
        "cd " + dir_ + " && " + c.between);
    const std::string& err = lastErr_;
    ASSERT_FALSE(station.timedOut);
    EXPECT_EQ(station.exitCode, 0) << station.out << err;
    EXPECT_EQ(records().size(), 4u);
    if (std::filesystem::is_regular_file(events)) {
      EXPECT_EQ(endedIn(events), c.named);
    } else {
      EXPECT_EQ(c.named, std::vector<long long>{});
    }
    EXPECT_EQ(endedIn(events + ".1"), c.rotated);
    std::size_t said = 0;
    for (const std::string& line : linesOf(err))
      if (line.find("An event could not be written to \"" + events +
                    "\": the file was removed or renamed, and could not be opened anew: ") !=
          std::string::npos)
        ++said;
    EXPECT_EQ(said, c.said ? 1u : 0u) << err;
    EXPECT_NE(station.out.find("1 slot: 4 loaded, 0 failed"), std::string::npos) << station.out;
    std::filesystem::remove_all(events);
  }
}

// ---- Every unit once ----

// A second station on a slot whose unit the first is loading is refused at
// its start, before it opens anything: two stations on one port would load
// one unit twice.
TEST_F(StationRehearsal, ASecondStationOnABusySlotIsRefusedAtItsStart) {
  makeInputs(300, 200);  // 8 blocks, about 9 s a unit
  startPlayer(
      {"--slots", "1", "--units", "1", "--gap", "100", "--idle", "200", "--station-timeout", "60"});
  startStation(1, {});
  ASSERT_TRUE(stationSaid("S1: loading unit 1")) << said_;
  // Well inside the unit's load, with the port's lock taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  Process second;
  std::vector<std::string> argv = Config::get().loaderCommand;
  argv.insert(argv.end(), {"--watch", "--no-wait", "--report", dir_ + "/second.jsonl",
                           "T1=" + links_ + "/slot1"});
  ASSERT_TRUE(second.start(argv, dir_, dir_ + "/second.err"));
  const RunResult refused = second.wait(20000);
  ASSERT_FALSE(refused.timedOut);
  const std::string err = e2e::readText(dir_ + "/second.err");
  EXPECT_EQ(refused.exitCode, 1) << refused.out << err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(err.rfind("baseloader: slot T1: ", 0), 0u) << err;
  EXPECT_NE(err.find(" is in use by baseloader (pid "), std::string::npos) << err;
  EXPECT_NE(err.find(": another station loads on that port; nothing was sent.\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/second.jsonl"));

  const RunResult player = endPlayer(60000);
  ASSERT_FALSE(player.timedOut);
  station_.signal(SIGTERM);
  station_.wait(30000);
  const std::vector<nlohmann::json> all = records();
  ASSERT_EQ(all.size(), 1u) << lastErr_;
  EXPECT_EQ(all[0]["result"], "loaded");
}

// A station claims its slots for its whole run: a second station on the
// same slot, spelled through a link to the slot's folder, is refused at its
// start even while the first waits for its first unit; the first then loads
// that unit once, and a station started after it has ended takes the slot.
TEST_F(StationRehearsal, ASecondStationOnAnIdleSlotIsRefusedAtItsStart) {
  makeInputs(100, 60);  // 3 blocks
  startStation(1, {"--fast", "--count", "1"});
  ASSERT_TRUE(stationSaid(" bytes")) << said_;
  const std::string alias = dir_ + "/alias";
  ASSERT_EQ(symlink(links_.c_str(), alias.c_str()), 0);
  const auto startOn = [&](Process& p, const std::string& port, const std::string& name) {
    std::vector<std::string> argv = Config::get().loaderCommand;
    argv.insert(argv.end(),
                {"--watch", "--no-wait", "--report", dir_ + "/" + name + ".jsonl", "T1=" + port});
    return p.start(argv, dir_, dir_ + "/" + name + ".err");
  };
  Process second;
  ASSERT_TRUE(startOn(second, alias + "/slot1", "second"));
  const RunResult refused = second.wait(20000);
  ASSERT_FALSE(refused.timedOut) << "the second station was not refused";
  const std::string err = e2e::readText(dir_ + "/second.err");
  EXPECT_EQ(refused.exitCode, 1) << refused.out << err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(
      err.rfind("baseloader: slot T1: " + alias + "/slot1 is claimed by another station (pid ", 0),
      0u)
      << err;
  EXPECT_NE(err.find("); nothing was sent.\n"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/second.jsonl"));

  startPlayer(
      {"--slots", "1", "--units", "1", "--gap", "100", "--idle", "200", "--station-timeout", "60"});
  const RunResult station = station_.wait(60000);
  ASSERT_FALSE(station.timedOut);
  EXPECT_EQ(station.exitCode, 0) << e2e::readText(dir_ + "/station.err");
  const std::vector<nlohmann::json> all = records();
  ASSERT_EQ(all.size(), 1u) << e2e::readText(dir_ + "/station.err");
  EXPECT_EQ(all[0]["result"], "loaded");
  endPlayer(60000);

  // The claim went with its station.
  Process third;
  ASSERT_TRUE(startOn(third, links_ + "/slot1", "third"));
  EXPECT_NE(third.readLine(20000).find(" bytes"), std::string::npos)
      << e2e::readText(dir_ + "/third.err");
  third.signal(SIGINT);
  third.wait(20000);
}

// Two stations watch one slot, whose unit stays plugged in: it is loaded
// once. The other station's try is a port error naming the first, however
// short the load (--fast) and however late the other sees the unit (it
// used to load it again a second after the first had closed the line).
// Each names the slot by a link of its own that is not there yet, so that
// no claim can tell the two apart at the start: the unit's own claim, on
// the device the link leads to, does.
TEST_F(StationRehearsal, TwoStationsOnOneSlotLoadItsUnitOnce) {
  makeInputs(100, 60);  // 3 blocks
  // A device that would take a second load, as a real one does.
  const std::string pty = startSim({"--runs", "2", "--idle", "5000"});
  startStation(1, {"--fast"});
  Process second;
  std::vector<std::string> argv = Config::get().loaderCommand;
  argv.insert(argv.end(), {"--watch", "--fast", "--no-wait", "--report", dir_ + "/second.jsonl",
                           "T1=" + links_ + "/other1"});
  ASSERT_TRUE(second.start(argv, dir_, dir_ + "/second.err"));
  // Both watch the slot before its unit comes.
  ASSERT_TRUE(stationSaid(" bytes")) << said_;
  ASSERT_NE(second.readLine(10000).find(" bytes"), std::string::npos);
  ASSERT_EQ(symlink(pty.c_str(), (links_ + "/other1").c_str()), 0);
  ASSERT_EQ(symlink(pty.c_str(), (links_ + "/slot1").c_str()), 0);

  // A record from each: the unit's end in both.
  const auto recordsIn = [](const std::string& path) {
    std::vector<nlohmann::json> all;
    std::istringstream lines(e2e::readText(path));
    for (std::string line; std::getline(lines, line);) all.push_back(nlohmann::json::parse(line));
    return all;
  };
  std::vector<nlohmann::json> all;
  for (const std::uint64_t until = e2e::nowMs() + 20000; e2e::nowMs() < until;) {
    all = recordsIn(dir_ + "/records.jsonl");
    const std::vector<nlohmann::json> more = recordsIn(dir_ + "/second.jsonl");
    all.insert(all.end(), more.begin(), more.end());
    if (all.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  station_.signal(SIGINT);
  second.signal(SIGINT);
  station_.wait(30000);
  lastErr_ = e2e::readText(dir_ + "/station.err") + e2e::readText(dir_ + "/second.err");
  second.wait(30000);
  ASSERT_EQ(all.size(), 2u) << lastErr_;
  int loaded = 0;
  for (const nlohmann::json& r : all) {
    if (r["result"] == "loaded") {
      ++loaded;
    } else {
      EXPECT_EQ(r["result"], "port-error") << r.dump();
      EXPECT_NE(r["reason"].get<std::string>().find(" is in use by baseloader (pid "),
                std::string::npos)
          << r.dump();
    }
  }
  EXPECT_EQ(loaded, 1) << lastErr_;
  unlink((links_ + "/slot1").c_str());
  unlink((links_ + "/other1").c_str());
  EXPECT_EQ(endSim().accepted, 3) << "the image once";
}

// Products picked by the scanned serial: two products with their own
// inputs and approved hashes, slots that name none. Each unit loads the
// product its serial matches, whatever its slot; a serial that matches no
// product is refused in a line naming it, and the unit waits for the next.
TEST_F(StationRehearsal, AScannedSerialPicksTheProductEachUnitIsLoadedAs) {
  const auto text = [](const std::string& t) { return e2e::Bytes(t.begin(), t.end()); };
  std::filesystem::create_directories(dir_ + "/pa");
  std::filesystem::create_directories(dir_ + "/pb");
  ASSERT_TRUE(e2e::writeFile(dir_ + "/pa/header.mgr", text("HA")));
  ASSERT_TRUE(e2e::writeFile(dir_ + "/pa/footer.mgr", text("FA")));
  ASSERT_TRUE(e2e::writeFile(dir_ + "/pb/header.mgr", text("HBB")));
  ASSERT_TRUE(e2e::writeFile(dir_ + "/pb/footer.mgr", text("FBB")));
  // The images' hashes, worked out apart from the loader.
  const std::string shaA = "be98080136e36a965f72f6dc83bc1ef0ea8b1e03042fab9c8805f16fcc04df84";
  const std::string shaB = "bfbda01accdeb0d557a1f68f1e659092fa58eb0736b564951f6df4b840fda4f7";
  ASSERT_TRUE(e2e::writeFile(
      dir_ + "/st.toml",
      text("[[product]]\nname = \"pa\"\nfolder = \"pa\"\nimage_sha256 = \"" + shaA +
           "\"\nserial_pattern = \"A-[0-9]+\"\n[[product]]\nname = \"pb\"\nfolder = \"pb\"\n"
           "image_sha256 = \"" +
           shaB + "\"\nserial_pattern = \"B-[0-9]+\"\n")));
  const std::string fifo = dir_ + "/scans";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int scans = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(scans, 0);
  const auto type = [&](const std::string& lines) {
    ASSERT_EQ(write(scans, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  };
  startStation(2, {"--fast", "--next", "scan", "--station", dir_ + "/st.toml"}, fifo);
  ASSERT_TRUE(stationSaid("product pb: 8 bytes")) << said_;
  constexpr int kUnits = 2;
  startPlayer({"--slots", "2", "--units", std::to_string(kUnits), "--gap", "100", "--idle", "200",
               "--station-timeout", "60"});
  // Slot 1's units are A, B; slot 2's B, A: the serial, not the slot, picks.
  const std::map<std::string, std::string> serials = {
      {"S1/1", "A-11"}, {"S1/2", "B-12"}, {"S2/1", "B-21"}, {"S2/2", "A-22"}};
  std::map<int, int> present;
  int loaded = 0;
  const std::uint64_t until = e2e::nowMs() + 60000;
  while (loaded < 2 * kUnits && e2e::nowMs() < until) {
    const std::string line = station_.readLine(until - e2e::nowMs());
    said_ += line + "\n";
    if (line.find(": loaded, ") != std::string::npos) ++loaded;
    if (line.size() < 3 || line[0] != 'S' || line.find(": device present") != 2) continue;
    const std::string slot = line.substr(0, 2);
    const std::string serial = serials.at(slot + "/" + std::to_string(++present[line[1] - '0']));
    std::string typed = slot == "S1" && serial == "A-11" ? "S1 C-10\n" : "";
    typed.append(slot).append(" ").append(serial).append("\n");
    type(typed);
  }
  ASSERT_EQ(loaded, 2 * kUnits) << said_;
  ASSERT_FALSE(endPlayer(60000).timedOut);
  station_.signal(SIGINT);
  const RunResult station = station_.wait(30000);
  close(scans);
  const std::string err = e2e::readText(dir_ + "/station.err");
  EXPECT_EQ(station.exitCode, 130) << said_ << station.out << err;
  EXPECT_NE(err.find("baseloader: serial \"C-10\" matches no product's serial_pattern\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(e2e::readText(dir_ + "/pa/r640_ext.mgr"), std::string("\x04\x00HAFA", 6))
      << "in its own folder";
  std::map<std::string, std::string> recorded;
  for (const nlohmann::json& r : records()) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["result"], "loaded");
    const std::string serial = r["unit_serial"];
    const bool a = serial[0] == 'A';
    EXPECT_EQ(r["product"], a ? "pa" : "pb");
    EXPECT_EQ(r["image_sha256"], a ? shaA : shaB);
    EXPECT_EQ(r["image_bytes"], a ? 6 : 8);
    EXPECT_EQ(r["image_approved"], true);
    recorded[r["slot"].get<std::string>() + "/" + std::to_string(r["unit"].get<long long>())] =
        serial;
  }
  EXPECT_EQ(recorded.size(), serials.size());
  player_.signal(SIGTERM);
  player_.wait(20000);
}

}  // namespace
