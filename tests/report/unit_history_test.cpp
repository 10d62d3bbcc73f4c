// baseloader-report --unit SERIAL: a unit's loads across files, oldest
// first, and only the records whose unit_serial is that serial.
#include "yield_report/unit_history.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Builds one JSON Lines record. serial and reason are spliced in as raw JSON, so a caller passes
// R"("SN-7")" for a string or a bare null, while start, result and slot get their quotes here.
// start also fills the end field.
std::string load(const std::string& start, const std::string& serial, const std::string& result,
                 const std::string& slot, const std::string& reason = "null") {
  return R"({"schema":1,"host":"bench-7","start":")" + start + R"(","end":")" + start +
         R"(","port":"/dev/ttyUSB0","image_sha256":"9f86d0","result":")" + result +
         R"(","reason":)" + reason + R"(,"slot":")" + slot +
         R"(","station_run":"5f3a","unit_serial":)" + serial + R"(,"product":"r640"})" + "\n";
}

TEST(UnitHistory, EveryLoadOfTheSerialAcrossFilesOldestFirst) {
  // The process id keeps runs going at the same time out of each other's files.
  const std::string dir =
      std::filesystem::temp_directory_path() / ("unit-history-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string a = dir + "/a.jsonl", b = dir + "/b.jsonl";
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before
  // anything reads it.
  std::ofstream(a) << load("2026-12-23T08:00:00.000Z", R"("SN-7")", "loaded", "A2")
                   << load("2026-12-23T07:00:00.000Z", R"("SN-8")", "loaded", "A1")
                   << "not a record SN-7\n"
                   // The serial in a reason, not as the unit's: another unit.
                   << load("2026-12-23T07:30:00.000Z", R"("SN-9")", "refused", "A1",
                           R"("after SN-7")")
                   << load("2026-12-23T09:00:00.000Z", "null", "loaded", "A3");
  std::ofstream(b) << load("2026-12-23T06:00:00.000Z", R"("SN-7")", "transfer-failed", "B1",
                           R"("no reply")");
  // gzip replaces b.jsonl with b.jsonl.gz, which is why the paths below add the suffix.
  ASSERT_EQ(std::system(("gzip " + b).c_str()), 0);
  std::string out, error;
  EXPECT_EQ(yield::runUnitHistory({a, b + ".gz"}, "SN-7", out, error), 0) << error;
  // a is passed first but b's 06:00 load must lead, so the order comes from the start times. Only
  // the first of a's five lines counts. A null reason prints no indented line.
  EXPECT_EQ(out,
            "Unit SN-7: 2 loads on record\n"
            "2026-12-23T06:00:00.000Z  transfer-failed  host bench-7  station 5f3a  slot B1  "
            "product r640  image 9f86d0  " +
                b +
                ".gz:1\n"
                "    no reply\n"
                "2026-12-23T08:00:00.000Z  loaded  host bench-7  station 5f3a  slot A2  "
                "product r640  image 9f86d0  " +
                a + ":1\n");
  out.clear();
  EXPECT_EQ(yield::runUnitHistory({a}, "SN-1", out, error), 1);
  EXPECT_EQ(out, "Unit SN-1: 0 loads on record\n");
  // A file that can't be opened gives 66, apart from the 1 for a serial with no loads.
  EXPECT_EQ(yield::runUnitHistory({dir + "/none.jsonl"}, "SN-7", out, error), 66);
  EXPECT_NE(error.find("none.jsonl"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
