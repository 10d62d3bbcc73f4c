// The station rehearsal's command line: what each unit's device is told, and
// the mistakes that must stop it before any link is made.
#include "sim/station_player.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts the program name in as argv[0], as main would receive it. args is taken by value, so the
// insert changes only this copy.
bool parse(std::vector<const char*> args, sim::StationOptions& options, std::string& error) {
  args.insert(args.begin(), "baseloader-sim");
  return sim::parseStationOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(StationOptions, BadOnesSayWhat) {
  // Each row pairs a command line with a fragment its error must contain. Slots 0 and 65 are both
  // refused. A fault or scan must name a place the station has: with --units 2, 1/3 fails, and
  // without --slots even slot 2 is out of range, as the last row shows.
  const struct {
    std::vector<const char*> args;
    const char* inError;
  } cases[] = {
      {{"--slots", "3"}, "--station needs a folder"},
      {{"--station", "d", "--slots", "0"}, "bad value for --slots: '0'"},
      {{"--station", "d", "--slots", "65"}, "bad value for --slots: '65'"},
      {{"--station", "d", "--units", "x"}, "bad value for --units"},
      {{"--station", "d", "--gap"}, "--gap needs a value"},
      {{"--station", "d", "--slots", "3", "--fault", "4=--silent"}, "slot 4, which the station"},
      {{"--station", "d", "--units", "2", "--fault", "1/3=--silent"}, "slot 1 unit 3, which"},
      {{"--station", "d", "--fault", "1=--out x"}, "--out is the station's own"},
      {{"--station", "d", "--fault", "1=--runs 2"}, "--runs is the station's own"},
      {{"--station", "d", "--fault", "1=--bogus"}, "--fault 1=--bogus: "},
      {{"--station", "d", "--fault", "1=--refuse"}, "--refuse needs a value"},
      {{"--station", "d", "--fault", "1="}, "bad value for --fault: '1='"},
      {{"--station", "d", "--fault", "a=--silent"}, "bad value for --fault"},
      {{"--station", "d", "--fault", "--silent"}, "bad value for --fault"},
      {{"--station", "d", "--size=10"}, "--size is the station's own"},
      {{"--station", "d", "--think", "x"}, "bad value for --think"},
      {{"--station", "d", "--foreign", "slot2"}, "bad value for --foreign"},
      {{"--station", "d", "--foreign", "a/b"}, "bad value for --foreign"},
      {{"--station", "d", "--station-timeout", "-1"}, "bad value for --station-timeout"},
      {{"--station", "d", "--scan", "1/1=S1 SN-1"}, "--scan needs --scans"},
      {{"--station", "d", "--scans", "f", "--scan", "1=S1 SN-1"}, "bad value for --scan"},
      {{"--station", "d", "--scans", "f", "--scan", "1/1"}, "bad value for --scan"},
      {{"--station", "d", "--scans", "f", "--scan", "1/0=S1 SN-1"}, "bad value for --scan"},
      {{"--station", "d", "--scans", "f", "--units", "2", "--scan", "1/3=S1 SN-1"},
       "--scan names slot 1 unit 3, which"},
      {{"--station", "d", "--scans", "f", "--scan", "2/1=S2 SN-1"}, "--scan names slot 2 unit 1"},
  };
  // The trace names the failing row by its fragment. Options and error are new for each row, so
  // nothing left by one can satisfy the next, and the EXPECT checks let the remaining rows run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inError);
    sim::StationOptions options;
    std::string error;
    EXPECT_FALSE(parse(c.args, options, error));
    EXPECT_NE(error.find(c.inError), std::string::npos) << error;
  }
}

// Every unit's options first, then its slot's faults, then its own: a later
// one wins where the device takes an option once.
TEST(StationOptions, EachUnitsDeviceGetsItsFaults) {
  sim::StationOptions o;
  std::string error;
  // The fault for 2/4 is given before the one for all of slot 2, so the order checked below can't
  // come from the command line. The mix of "--gap=50" and "--slots 3" covers both ways to write a
  // value, and the double space before --noise must not yield an empty argument.
  ASSERT_TRUE(parse({"--think", "1", "--station=links", "--slots", "3", "--units", "5", "--fault",
                     "2/4=--hangup-after 1", "--fault", "2=--refuse 0:2  --noise", "--gap=50"},
                    o, error))
      << error;
  EXPECT_EQ(o.dir, "links");
  EXPECT_EQ(o.slots, 3);
  EXPECT_EQ(o.units, 5);
  EXPECT_EQ(o.gapMs, 50);
  using Args = std::vector<std::string>;
  // Slot 1 has no fault, so its device gets only --think; the station's own options, such as
  // --slots and --gap, are not passed on.
  EXPECT_EQ(sim::unitDeviceArgs(o, 1, 4), (Args{"--think", "1"}));
  EXPECT_EQ(sim::unitDeviceArgs(o, 2, 3), (Args{"--think", "1", "--refuse", "0:2", "--noise"}));
  // Unit 4 gets the slot's fault and then its own, each split at spaces into separate arguments.
  EXPECT_EQ(sim::unitDeviceArgs(o, 2, 4),
            (Args{"--think", "1", "--refuse", "0:2", "--noise", "--hangup-after", "1"}));
}

// A unit's scan lines in the order given, a line's own '=' kept.
TEST(StationOptions, ScansAreKeptByUnitInOrder) {
  sim::StationOptions o;
  std::string error;
  // Unit 2/3 is named twice, with 1/1 between, to show that a repeat adds a line and doesn't
  // replace the first. "1/1=a=b" splits at its first '=' only, leaving "a=b".
  ASSERT_TRUE(parse({"--station", "d", "--slots", "2", "--units", "3", "--scans", "in", "--scan",
                     "2/3=S2 SN 1", "--scan", "1/1=a=b", "--scan", "2/3=S2 SN-1"},
                    o, error))
      << error;
  EXPECT_EQ(o.scans, "in");
  // Stops the test on a wrong count, since the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(o.scanLines.size(), 3u);
  // The list is flat and in command-line order, not grouped by unit: both 2/3 lines stay on either
  // side of 1/1. Unlike a fault's value, a scan line keeps its spaces whole.
  EXPECT_EQ(o.scanLines[0].slot, 2);
  EXPECT_EQ(o.scanLines[0].unit, 3);
  EXPECT_EQ(o.scanLines[0].line, "S2 SN 1");
  EXPECT_EQ(o.scanLines[1].line, "a=b");
  EXPECT_EQ(o.scanLines[2].line, "S2 SN-1");
}

// --station counts wherever it stands and in its "=" form. The bare word "station", here the value
// of --out, doesn't make a device's command line a station's.
TEST(StationOptions, OnlyAStationCommandLineIsOne) {
  const char* station[] = {"baseloader-sim", "--slots", "2", "--station=d"};
  const char* device[] = {"baseloader-sim", "--refuse", "0:2", "--out", "station"};
  EXPECT_TRUE(sim::isStationCommand(4, station));
  EXPECT_FALSE(sim::isStationCommand(5, device));
}

}  // namespace
