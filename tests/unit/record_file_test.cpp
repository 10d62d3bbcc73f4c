// The record file by its name: a file removed or rotated while a run goes on
// gets every later record under the name it has now, and one that cannot be
// opened anew loses each record out loud.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/driver.h"
#include "fixtures.h"
#include "platform/simulated/simulated_platform.h"
#include "platform/simulated/simulated_station.h"
#include "record/report.h"
#include "record/serial_history.h"

namespace {

class RecordFile : public ScratchFolder {
 protected:
  // The units on record in a file, in order; none when it is not there.
  static std::vector<long long> unitsIn(const std::string& name) {
    std::vector<long long> units;
    std::istringstream in(readFile(name));
    for (std::string line; std::getline(in, line);)
      units.push_back(nlohmann::json::parse(line).at("unit").get<long long>());
    return units;
  }
};

TEST_F(RecordFile, EachRecordGoesToTheFileThatHasTheNameNow) {
  namespace fs = std::filesystem;
  using Units = std::vector<long long>;
  const struct Case {
    const char* name;
    std::function<void()> between;  // done after unit 1's record
    Units named;                    // in r.jsonl at the end
    Units old;                      // in r.jsonl.1 at the end
    const char* lost;               // the reason of units 2 and 3, when lost
  } cases[] = {
      {"untouched", [] {}, {1, 2, 3}, {}, ""},
      {"removed", [] { fs::remove("r.jsonl"); }, {2, 3}, {}, ""},
      {"rotated, a new one made",
       [] {
         fs::rename("r.jsonl", "r.jsonl.1");
         writeFile("r.jsonl", "");
       },
       {2, 3},
       {1},
       ""},
      {"rotated, no new one", [] { fs::rename("r.jsonl", "r.jsonl.1"); }, {2, 3}, {1}, ""},
      {"another file moved over it",
       [] {
         writeFile("r.jsonl.1", "{\"unit\":0}\n");
         fs::rename("r.jsonl.1", "r.jsonl");
       },
       {0, 2, 3},
       {},
       ""},
      {"a folder in its place",
       [] {
         fs::remove("r.jsonl");
         fs::create_directory("r.jsonl");
       },
       {},
       {},
       "the file was removed or renamed, and could not be opened anew: it is a folder, "
       "not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("r.jsonl");
    fs::remove("r.jsonl.1");
    platform::SimulatedPlatform os;
    Report report;
    std::string error;
    ASSERT_TRUE(report.open(os, "r.jsonl", error)) << error;
    PortRecord record;
    record.port = "COM3";
    for (long long unit = 1; unit <= 3; ++unit) {
      if (unit == 2) c.between();
      record.unit = unit;
      error.clear();
      const bool written = report.append(record, error);
      EXPECT_EQ(written, unit == 1 || *c.lost == '\0') << unit;
      EXPECT_EQ(error, unit == 1 ? "" : c.lost) << unit;
    }
    if (fs::is_regular_file("r.jsonl")) {
      EXPECT_EQ(unitsIn("r.jsonl"), c.named);
    } else {
      EXPECT_EQ(c.named, Units{});
    }
    EXPECT_EQ(unitsIn("r.jsonl.1"), c.old);
  }
}

// Once the name is back, so are the records: only those in between are lost.
TEST_F(RecordFile, ANameThatComesBackTakesTheRecordsAgain) {
  platform::SimulatedPlatform os;
  Report report;
  std::string error;
  ASSERT_TRUE(report.open(os, "r.jsonl", error)) << error;
  PortRecord record;
  record.unit = 1;
  ASSERT_TRUE(report.append(record, error)) << error;
  std::filesystem::remove("r.jsonl");
  std::filesystem::create_directory("r.jsonl");
  record.unit = 2;
  EXPECT_FALSE(report.append(record, error));
  std::filesystem::remove("r.jsonl");
  record.unit = 3;
  error.clear();
  EXPECT_TRUE(report.append(record, error)) << error;
  EXPECT_EQ(unitsIn("r.jsonl"), std::vector<long long>{3});
}

// A several-port run whose record file is rotated between its ports' ends:
// COM2's first block waits until COM1 is on record, then the file is moved.
TEST_F(RecordFile, ASeveralPortRunRecordsEachPortUnderTheNameItHasThen) {
  namespace fs = std::filesystem;
  writeFile("header.mgr", pattern(300, 1));
  writeFile("footer.mgr", pattern(80, 2));
  const struct Case {
    const char* name;
    std::function<void()> rotate;
    const char* named;    // the ports on record in r.jsonl
    const char* rotated;  // in r.jsonl.1
    int exitCode;
  } cases[] = {
      {"rotated", [] { fs::rename("r.jsonl", "r.jsonl.1"); }, "2", "1", 0},
      {"a folder in its place",
       [] {
         fs::remove("r.jsonl");
         fs::create_directory("r.jsonl");
       },
       "", "", 74},
  };
  auto portsIn = [](const std::string& file) {
    std::string ports;
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);)
      ports += nlohmann::json::parse(line).at("port").get<std::string>();
    return ports;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("r.jsonl");
    fs::remove("r.jsonl.1");
    out_.clear();
    err_.clear();
    platform::SimulatedStation os;
    platform::BlockDevice first;
    bool rotated = false;
    platform::BlockDevice second([&](const platform::BlockDevice::Request& rq) {
      // A guard against a hang, never a timing: COM1 loads by itself.
      for (int i = 0; i < 20000 && !rotated && portsIn("r.jsonl").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!rotated) c.rotate();
      rotated = true;
      platform::BlockDevice::Reply r;
      r.pieces.push_back(platform::BlockDevice::blockReply(rq));
      return r;
    });
    os.addLine("COM1").attach(&first);
    os.addLine("COM2").attach(&second);
    std::vector<const char*> args = {"baseloader", "--no-wait", "--fast", "--report",
                                     "r.jsonl",    "1",         "2"};
    EXPECT_EQ(
        runLoader(os, output_, static_cast<int>(args.size()), const_cast<char**>(args.data())),
        c.exitCode)
        << out_ << err_;
    if (fs::is_regular_file("r.jsonl")) {
      EXPECT_EQ(portsIn("r.jsonl"), c.named);
    }
    EXPECT_EQ(portsIn("r.jsonl.1"), c.rotated);
    const bool said = err_.find(
                          "The load record could not be written to \"r.jsonl\": the file "
                          "was removed or renamed, and could not be opened anew: it is a "
                          "folder") != std::string::npos;
    EXPECT_EQ(said, c.exitCode != 0) << err_;
  }
}

}  // namespace

namespace {

// --unique-serial's history: the serials that records show loaded, from a
// plain file and from a gzip one alike; other results, records without a
// serial and damaged lines say nothing.
TEST_F(ScratchFolder, LoadedSerialsFromPlainAndGzipRecordFiles) {
  const std::string text =
      R"({"host":"h1","end":"2026-12-01T08:00:00.000Z","result":"loaded","slot":"A1","unit_serial":"SN1"})"
      "\n"
      R"({"host":"h1","end":"2026-12-01T08:01:00.000Z","result":"refused","slot":"A2","unit_serial":"SN2"})"
      "\n"
      R"({"host":"h1","end":"2026-12-01T08:02:00.000Z","result":"loaded","slot":"A2","unit_serial":null})"
      "\n"
      "{\"host\":\"h1\",\"result\":\"loaded\",\"unit_serial\":\"SN3\n"
      R"({"host":"h2","end":"2026-12-02T09:00:00.000Z","result":"loaded","slot":"B7","unit_serial":"SN1"})";
  writeFile("plain.jsonl", text);
  gzFile gz = gzopen("packed.jsonl.gz", "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())),
            static_cast<int>(text.size()));
  ASSERT_EQ(gzclose(gz), Z_OK);
  ASSERT_NE(readFile("packed.jsonl.gz").substr(0, 2), text.substr(0, 2)) << "compressed";
  for (const char* file : {"plain.jsonl", "packed.jsonl.gz"}) {
    SCOPED_TRACE(file);
    record::LoadedSerials loaded;
    std::string error;
    ASSERT_TRUE(record::readLoadedSerials(file, loaded, error)) << error;
    ASSERT_EQ(loaded.size(), 1u);
    // The last load of it is the one named.
    EXPECT_EQ(loaded["SN1"].time, "2026-12-02T09:00:00.000Z");
    EXPECT_EQ(loaded["SN1"].host, "h2");
    EXPECT_EQ(loaded["SN1"].slot, "B7");
  }
  record::LoadedSerials loaded;
  std::string error;
  EXPECT_FALSE(record::readLoadedSerials("missing.jsonl", loaded, error));
  EXPECT_FALSE(error.empty());
  // A gzip file cut short is an error, not a shorter history.
  writeFile("cut.gz", readFile("packed.jsonl.gz").substr(0, 40));
  error.clear();
  EXPECT_FALSE(record::readLoadedSerials("cut.gz", loaded, error));
}

}  // namespace
