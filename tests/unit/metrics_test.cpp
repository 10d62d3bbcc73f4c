// The station's metrics as a fleet's Prometheus reads them: each family
// once with its type, a sample per slot and label, histograms whose buckets
// add up, and label values quoted as the text format wants them.
#include "server/metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using State = ui::SlotView::State;

// A sample line read back: its name, its labels as written (escapes kept), its value.
struct Sample {
  std::string name;
  // Holds the values with their escapes already undone by samples(), so a test can look a slot up
  // by its real name. A label that is absent makes at() throw, which fails the test.
  std::map<std::string, std::string> labels;
  // Kept as text so that counts compare exactly as printed; the tests call stod or stoll where the
  // number matters more than its spelling.
  std::string value;
};

// Reads label values with their escapes undone, as Prometheus does.
std::vector<Sample> samples(const std::string& text, std::map<std::string, std::string>& types) {
  std::vector<Sample> all;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is seven characters long, so substr(7) leaves "name type", split at the first
    // space. This check has to come before the one that skips '#' lines, or the types would be
    // lost with the other comments.
    if (line.rfind("# TYPE ", 0) == 0) {
      const std::string rest = line.substr(7);
      const std::size_t space = rest.find(' ');
      // The caller must pass an empty map: an entry left from an earlier call would be reported
      // here as a family typed twice.
      EXPECT_FALSE(types.contains(rest.substr(0, space))) << "a family typed twice: " << line;
      types[rest.substr(0, space)] = rest.substr(space + 1);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    Sample s;
    // One cursor walks the line: over the name, over the labels if there are any, and on to the
    // space before the value.
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') s.name += line[i++];
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::string key;
        while (line[i] != '=') key += line[i++];
        // The cursor stands on '=', so two steps pass it and the opening quote and reach the
        // value's first character.
        i += 2;  // ="
        std::string value;
        for (; line[i] != '"'; ++i) {
          // A backslash is taken together with the character after it, so an escaped quote does
          // not end the value. An n becomes a newline; a quote or a backslash stands for itself.
          if (line[i] == '\\') {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
        }
        ++i;
        if (line[i] == ',') ++i;
        s.labels[key] = value;
      }
      // Past the closing brace the cursor is on the space, where it also stands after a name
      // without labels, so the value is cut the same way for both.
      ++i;
    }
    s.value = line.substr(i + 1);
    all.push_back(s);
  }
  return all;
}

// The two lists are matched by position: tallies[i] holds the counts of view.slots[i].
struct Station {
  ui::StationView view;
  std::vector<ui::SlotTally> tallies;
};

Station twoSlots() {
  Station s;
  ui::SlotView a;
  a.name = "A1";
  a.state = State::Loading;
  ui::SlotView b;
  // The name holds a quote, a backslash and a newline, so every lookup under it in the tests also
  // proves that the escaping can be undone.
  b.name = "bay \"2\" \\ left\nrow";  // a station file may name a slot so
  b.state = State::Quarantined;
  s.view.slots = {a, b};
  // Set by hand, and so to be kept in step with the states above: one slot, b, is quarantined.
  s.view.quarantined = 1;
  ui::SlotTally ta;
  ta.kinds[0] = 5;  // loaded
  ta.kinds[1] = 2;  // refused
  ta.loaded = 5;
  ta.failed = 2;
  // These are counts per bucket, not running sums. They have to add up to ta.loaded, here 1 + 3 +
  // 1 = 5, or the histogram test fails.
  ta.loadedByTime[0] = 1;
  ta.loadedByTime[3] = 3;
  ta.loadedByTime[ui::kLoadTimeBuckets - 1] = 1;  // past every bound
  // Comes to 429.5, which a double holds exactly, so the test may compare the printed sum with ==.
  ta.loadedSeconds = 1 + 3 * 9.5 + 400;
  ta.retries = 7;
  // This slot loaded nothing, so its histogram must still be printed with all its buckets at 0.
  ui::SlotTally tb;
  tb.kinds[2] = 3;  // transfer failed
  tb.kinds[4] = 1;  // interrupted
  tb.failed = 4;
  s.tallies = {ta, tb};
  return s;
}

TEST(Metrics, EveryFamilyIsTypedOnceAndHasASamplePerSlotAndLabel) {
  const Station s = twoSlots();
  std::map<std::string, std::string> types;
  const std::vector<Sample> all =
      samples(server::metricsText(s.view, s.tallies, 1798876800.25, "1.0.0+gabc"), types);
  // The whole map is compared, so a family that is added, renamed or given another type fails
  // until it is entered here.
  const std::map<std::string, std::string> want = {
      {"baseloader_units_total", "counter"},
      {"baseloader_retries_total", "counter"},
      {"baseloader_load_duration_seconds", "histogram"},
      {"baseloader_slot_state", "gauge"},
      {"baseloader_slots_quarantined", "gauge"},
      {"baseloader_start_time_seconds", "gauge"},
      {"baseloader_build_info", "gauge"}};
  EXPECT_EQ(types, want);

  std::map<std::string, std::map<std::string, std::string>> units;  // slot: result: value
  std::map<std::string, std::string> retries, states;
  std::map<std::string, std::string> single;
  for (const Sample& x : all) {
    if (x.name == "baseloader_units_total")
      units[x.labels.at("slot")][x.labels.at("result")] = x.value;
    if (x.name == "baseloader_retries_total") retries[x.labels.at("slot")] = x.value;
    // Just the samples at 1 are gathered here, which leaves one current state for each slot; the
    // zeros are checked further down.
    if (x.name == "baseloader_slot_state" && x.value == "1") {
      EXPECT_FALSE(states.contains(x.labels.at("slot"))) << "two states at once";
      states[x.labels.at("slot")] = x.labels.at("state");
    }
    if (x.labels.empty() || x.name == "baseloader_build_info") single[x.name] = x.value;
    if (x.name == "baseloader_build_info") {
      EXPECT_EQ(x.labels.at("version"), "1.0.0+gabc");
    }
  }
  const std::string a = "A1", b = s.view.slots[1].name;
  // Compared as a whole, so a result that has not happened yet needs its sample at 0, and an
  // unknown result name fails.
  EXPECT_EQ(units[a], (std::map<std::string, std::string>{{"loaded", "5"},
                                                          {"refused", "2"},
                                                          {"transfer-failed", "0"},
                                                          {"port-error", "0"},
                                                          {"interrupted", "0"},
                                                          {"image-problem", "0"},
                                                          {"held", "0"},
                                                          {"check-failed", "0"}}));
  EXPECT_EQ(units[b]["transfer-failed"], "3");
  EXPECT_EQ(units[b]["interrupted"], "1");
  EXPECT_EQ(units[b]["loaded"], "0");
  EXPECT_EQ(retries, (std::map<std::string, std::string>{{a, "7"}, {b, "0"}}));
  EXPECT_EQ(states, (std::map<std::string, std::string>{{a, "loading"}, {b, "quarantined"}}));
  EXPECT_EQ(single["baseloader_slots_quarantined"], "1");
  // Compared as a number, so the notation is free, but the quarter second must survive the
  // printing.
  EXPECT_EQ(std::stod(single["baseloader_start_time_seconds"]), 1798876800.25);
  EXPECT_EQ(single["baseloader_build_info"], "1");

  // Every state of every slot has its sample, 0 or 1.
  std::map<std::string, std::set<std::string>> stateNames;
  for (const Sample& x : all) {
    if (x.name == "baseloader_slot_state") {
      EXPECT_TRUE(x.value == "0" || x.value == "1") << x.value;
      stateNames[x.labels.at("slot")].insert(x.labels.at("state"));
    }
  }
  // Both slots must list the full set, whatever state they are in.
  const std::set<std::string> every = {"waiting", "loading",     "loaded",    "failed",
                                       "held",    "quarantined", "press_key", "scan"};
  EXPECT_EQ(stateNames[a], every);
  EXPECT_EQ(stateNames[b], every);
}

TEST(Metrics, TheHistogramsBucketsAddUpToTheLoadedUnits) {
  const Station s = twoSlots();
  std::map<std::string, std::string> types;
  const std::vector<Sample> all = samples(server::metricsText(s.view, s.tallies, 0, "v"), types);
  for (std::size_t slot = 0; slot < 2; ++slot) {
    const std::string name = s.view.slots[slot].name;
    // A vector, not a map, because the order of the buckets in the text is part of what is
    // checked.
    std::vector<std::pair<std::string, long long>> buckets;
    std::string count, sum;
    for (const Sample& x : all) {
      if (!x.labels.contains("slot") || x.labels.at("slot") != name) continue;
      if (x.name == "baseloader_load_duration_seconds_bucket")
        buckets.emplace_back(x.labels.at("le"), std::stoll(x.value));
      if (x.name == "baseloader_load_duration_seconds_count") count = x.value;
      if (x.name == "baseloader_load_duration_seconds_sum") sum = x.value;
    }
    // Fatal on a mismatch, since the loops below index buckets by position.
    ASSERT_EQ(buckets.size(), ui::kLoadTimeBuckets);
    for (std::size_t i = 0; i < std::size(ui::kLoadSecondsBounds); ++i) {
      EXPECT_EQ(std::stod(buckets[i].first), ui::kLoadSecondsBounds[i]);
      if (i > 0) {
        EXPECT_LT(std::stod(buckets[i - 1].first), std::stod(buckets[i].first));
      }
    }
    EXPECT_EQ(buckets.back().first, "+Inf");
    long long before = 0, own = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      EXPECT_GE(buckets[i].second, before) << "buckets count every unit below them";
      // Adds the separate counts up to what the text must show: for A1 that is 1 in buckets 0 to
      // 2, 4 in buckets 3 to 11 and 5 in the last.
      own += s.tallies[slot].loadedByTime[i];
      EXPECT_EQ(buckets[i].second, own) << buckets[i].first;
      before = buckets[i].second;
    }
    // The last bucket has no upper bound, so it must hold as many units as the histogram's count,
    // slower loads included.
    EXPECT_EQ(std::to_string(buckets.back().second), count);
    EXPECT_EQ(std::stoll(count), s.tallies[slot].loaded);
    EXPECT_EQ(std::stod(sum), s.tallies[slot].loadedSeconds);
  }
}

TEST(Metrics, LabelValuesAreQuotedAsTheTextFormatWants) {
  const struct {
    std::string given, written;
  } cases[] = {
      {"A1", "A1"},
      {"say \"hi\"", R"(say \"hi\")"},
      {R"(C:\bay)", R"(C:\\bay)"},
      {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"Zelle ü 1", "Zelle ü 1"},
  };
  // Each name is tried twice: on the escaping function alone, then inside a full metrics text,
  // where the search includes the line's end so that nothing may follow the value.
  for (const auto& c : cases) {
    EXPECT_EQ(server::escapeLabelValue(c.given), c.written) << c.given;
    Station s;
    ui::SlotView v;
    v.name = c.given;
    s.view.slots = {v};
    s.tallies.resize(1);
    const std::string text = server::metricsText(s.view, s.tallies, 0, "v");
    EXPECT_NE(text.find("baseloader_retries_total{slot=\"" + c.written + "\"} 0\n"),
              std::string::npos)
        << text;
  }
}

// The load times' buckets: a bound counts the units that took exactly it.
TEST(Metrics, ALoadTimeIsCountedAtTheFirstBoundItDoesNotPass) {
  const struct {
    double seconds;
    std::size_t bucket;
  } cases[] = {{0, 0}, {1, 0}, {1.001, 1}, {25.9, 6}, {300, 11}, {300.5, 12}, {86400, 12}};
  // A load of 1 s belongs to bucket 0 and one of 1.001 s to bucket 1; 300 s is the last finite
  // bound, so 300.5 s and a whole day both land in bucket 12.
  for (const auto& c : cases) EXPECT_EQ(ui::loadTimeBucket(c.seconds), c.bucket) << c.seconds;
  EXPECT_EQ(ui::kLoadTimeBuckets, 13u);
}

// Prometheus's own checker on the metrics of a station with odd names.
TEST(Metrics, PromtoolFindsNothingToSay) {
  const Station s = twoSlots();
  const std::string path = testing::TempDir() + "metrics.txt";
  {
    // The inner block closes the file, and so writes it out in full, before promtool reads it.
    std::ofstream out(path, std::ios::binary);
    out << server::metricsText(s.view, s.tallies, 1798876800.25, "1.0.0+gabc");
    ASSERT_TRUE(out.good());
  }
  const std::string said = testing::TempDir() + "promtool.txt";
  // Both output streams go to one file, so the failure message can show them. Without promtool
  // installed the shell returns a nonzero status and the test fails rather than being skipped.
  const int status =
      std::system(("promtool check metrics <" + path + " >" + said + " 2>&1").c_str());
  std::ifstream in(said);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(status, 0) << "promtool (Debian: prometheus) said: " << output;
  EXPECT_EQ(output, "");
}

}  // namespace
