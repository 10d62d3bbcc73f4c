// baseloader-report: the record reader, the figures against a hand count of
// the fixture the loader made against the simulator, the filters, the drift
// rule, and the program's own behaviour (files, standard input, gzip, exit
// codes).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "yield_report/input.h"
#include "yield_report/render.h"
#include "yield_report/summary.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// REPORT_DATA_DIR comes from the build and has to expand to something a string can be made from.
// The two paths below are built from kData, so it has to stay above them: constants in one source
// file are initialised in the order they are written.
const std::string kData = REPORT_DATA_DIR;
const std::string kStations = kData + "/stations.jsonl";
const std::string kDamaged = kData + "/damaged.jsonl";

// What one in-process run of the reader leaves behind. said holds the messages handed to the
// reader's callback, in the order they came, so tests can compare both their wording and their
// sequence.
struct Read {
  yield::Summary summary;
  std::vector<std::string> said;
  bool ok = false;
  std::string error;
};

// Reads the files into a tally and line counts, then summarises both. The default of three threads
// means that tests which don't choose a number still go through the reader with more than one.
Read readFiles(const std::vector<std::string>& files, const yield::Filters& filters = {},
               unsigned threads = 3) {
  Read run;
  yield::Tally tally;
  yield::LineCounts counts;
  run.ok = yield::readRecordFiles(
      files, filters, threads, tally, counts,
      [&](const std::string& line) { run.said.push_back(line); }, run.error);
  // The summary is made even when reading failed, so a test has to look at ok before it relies on
  // the figures.
  run.summary = yield::summarize(tally, counts, files, filters);
  return run;
}

// A row is found by host and slot together, because two stations may use the same slot name. The
// pointer leads into s.slots, so it is good only while that summary lives, and it is null when no
// row matches.
const yield::Row* slotRow(const yield::Summary& s, const std::string& host,
                          const std::string& slot) {
  for (const yield::Row& r : s.slots)
    if (r.host == host && r.slot == slot) return &r;
  return nullptr;
}

// The file is read again on each call. json::parse throws on a line that is not JSON, so the
// fixture must hold one sound value per line, with no blank lines in between.
std::vector<json> fixtureRecords() {
  std::vector<json> out;
  std::ifstream in(kStations);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// A time that does not parse marks the test as failed but does not stop it; the caller then goes
// on with whatever is in ms.
std::int64_t msOf(const json& time) {
  std::int64_t ms = 0;
  EXPECT_TRUE(yield::parseIsoTime(time.get<std::string>(), ms));
  return ms;
}

// The nearest-rank percentile of the loaded records that pass `keep`, from
// the fixture read with the DOM parser and sorted: apart from the reader and
// the histogram it checks.
template <typename Keep>
std::int64_t percentileOf(double p, Keep keep) {
  std::vector<std::int64_t> times;
  for (const json& r : fixtureRecords())
    if (r["result"] == "loaded" && keep(r)) times.push_back(msOf(r["end"]) - msOf(r["start"]));
  std::sort(times.begin(), times.end());
  // Ranks count from 1. With 12 load times, p = 0.5 gives rank 6, which is index 5, and p = 0.95
  // gives 11.4, rounded up to rank 12, the longest time. With p = 0 the rank would be 0, so the
  // next line raises it to 1 before subtracting.
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(times.size())));
  return times[std::max<std::size_t>(rank, 1) - 1];
}

// Makes one record as a JSON line without its newline; callers that write files add it.
// requests_sent is blocks plus retries, so a reader that subtracts the retries gets back the
// number of blocks passed in here.
std::string record(const std::string& host, const std::string& port, std::int64_t startMs,
                   std::int64_t loadMs, const std::string& result = "loaded", int retries = 0,
                   int blocks = 10, const json& extra = json::object()) {
  json j = {{"schema", 1},        {"tool", "baseloader"},
            {"host", host},       {"start", yield::isoSeconds(startMs - startMs % 1000) + ""},
            {"port", port},       {"image_sha256", "ab12cd"},
            {"result", result},   {"requests_sent", blocks + retries},
            {"retries", retries}, {"reason", nullptr}};
  // Milliseconds kept: isoSeconds drops them.
  std::string start = j["start"];
  // Position 19 is just before the Z in a time such as 2026-12-23T06:00:00Z. Adding 1000 and
  // dropping the first digit keeps leading zeros: 5 ms becomes 1005, then 005, so the text reads
  // 06:00:00.005Z.
  start.insert(19, "." + std::to_string(1000 + startMs % 1000).substr(1));
  j["start"] = start;
  std::string end = yield::isoSeconds(startMs + loadMs - (startMs + loadMs) % 1000);
  end.insert(19, "." + std::to_string(1000 + (startMs + loadMs) % 1000).substr(1));
  j["end"] = end;
  // The extra members go in last, so they replace the ones set above as well as adding new ones.
  // That is how a test puts a wrong type or a null into a record that is otherwise sound. A null
  // stays in the record as a null; it does not remove the member.
  for (const auto& [k, v] : extra.items()) j[k] = v;
  return j.dump();
}

// A directory that lives as long as the object. Declare it before anything that uses its files,
// and let no path from it be used after the scope ends.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/baseloader-report-test.XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    // With an error code passed in, a file system error during the clean-up is dropped instead of
    // thrown out of the destructor.
    fs::remove_all(path_, ec);
  }
  // Two copies would hold the same path, and the first to be destroyed would delete the directory
  // under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. Binary mode writes the bytes as given, which
    // matters for tests about line ends and cut lines.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::int64_t kShift = 1798005600000;  // 2026-12-23T06:00:00Z

TEST(RecordLine, EachKindOfDamageIsNamed) {
  const std::string sound = record("st", "COM3", kShift, 1500);
  struct Case {
    std::string line;
    yield::LineKind kind;
    const char* why;
  } cases[] = {
      {sound, yield::LineKind::Record, ""},
      {sound + "\r", yield::LineKind::Record, ""},
      {"  \t\r", yield::LineKind::Blank, ""},
      {sound.substr(0, 40), yield::LineKind::Truncated, "truncated record"},
      {sound.substr(0, sound.size() - 1), yield::LineKind::Truncated, "truncated record"},
      {"{", yield::LineKind::Truncated, "truncated record"},
      {"COM3 loaded 1.5 s", yield::LineKind::NotJson, "not JSON (byte 1)"},
      {"{\"schema\":1,oops}", yield::LineKind::NotJson, "not JSON (byte 13)"},
      {sound + sound, yield::LineKind::Glued, "a record with another glued to it"},
      {sound + " " + sound, yield::LineKind::Glued, "a record with another glued to it"},
      {sound + " ok", yield::LineKind::Trailing, "text after the record"},
      {"[1,2]", yield::LineKind::NotObject, "JSON, but not an object"},
      {"42", yield::LineKind::NotObject, "JSON, but not an object"},
      {R"({"host":"st"})", yield::LineKind::NotLoadRecord, "no schema"},
      {R"({"schema":"1"})", yield::LineKind::NotLoadRecord, "schema is not a number"},
      {R"({"schema":2,"host":"st"})", yield::LineKind::OtherSchema,
       "schema 2, which this reader does not know"},
      {record("st", "COM3", kShift, 10, "loaded", 0, 10, {{"host", nullptr}}),
       yield::LineKind::NotLoadRecord, "host is not text"},
      {record("st", "COM3", kShift, 10, "loaded", 0, 10, {{"retries", -1}}),
       yield::LineKind::NotLoadRecord, "retries is not a count"},
      {record("st", "COM3", kShift, 10, "loaded", 0, 10, {{"retries", 1.5}}),
       yield::LineKind::NotLoadRecord, "retries is not a count"},
      {record("st", "COM3", kShift, 10, "loaded", 0, 10, {{"start", "yesterday"}}),
       yield::LineKind::NotLoadRecord, "start is not a time"},
      {record("st", "COM3", kShift, 10, "loaded", 0, 10, {{"end", "2026-12-23T05:00:00Z"}}),
       yield::LineKind::NotLoadRecord, "ends before it starts"},
      {record("st", "COM3", kShift, 10, "loaded", 0, 10, {{"tags", {"a", "b"}}}),
       yield::LineKind::NotLoadRecord, "tags is not an object"},
      {record("st", "COM3", kShift, 10, "loaded", 0, 10, {{"slot", {{"n", 1}}}}),
       yield::LineKind::NotLoadRecord, "slot is neither text nor a number"},
      {record("st", "COM3", kShift, 10, "loaded", 0, 10, {{"image_sha256", 7}}),
       yield::LineKind::NotLoadRecord, "image_sha256 is not text"},
      // Counts no load can send, summed, would make nonsense of the totals.
      {record("st", "COM3", kShift, 10, "loaded", 0, 10, {{"retries", INT64_MAX}}),
       yield::LineKind::NotLoadRecord, "retries is more than a load can send"},
      {record("st", "COM3", kShift, 10, "loaded", 0, 10, {{"requests_sent", 1LL << 40}}),
       yield::LineKind::NotLoadRecord, "requests_sent is more than a load can send"},
      {record("st", "COM3", kShift, 10, "loaded", 0, 10, {{"start", "1969-12-31T23:59:59Z"}}),
       yield::LineKind::NotLoadRecord, "a time before 1970 or after 9999"},
      {record("st", "COM3", kShift, 10, "loaded", 0, 10,
              {{"start", "0001-05-13T00:00:00Z"}, {"end", "0001-05-13T00:00:01Z"}}),
       yield::LineKind::NotLoadRecord, "a time before 1970 or after 9999"},
      {record("st", "COM3", kShift, 10, "loaded", 0, 10, {{"end", "9999-12-31T23:59:59.999Z"}}),
       yield::LineKind::Record, ""},
      {record("st", "COM3", kShift, 10, "loaded", 0, 10, {{"start", "2027-02-29T10:00:00Z"}}),
       yield::LineKind::NotLoadRecord, "start is not a time"},
      {std::string(yield::kMaxLineBytes + 1, ' ') + "x", yield::LineKind::TooLong,
       "longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    yield::Record r;
    const yield::LineOutcome got = yield::readRecordLine(c.line, r);
    EXPECT_EQ(got.kind, c.kind) << c.line.substr(0, 200);
    EXPECT_EQ(got.why, c.why) << c.line.substr(0, 200);
  }
}

// A slot given as the number 3 has to come out as the text 3, and it takes precedence over the
// port. The record is built with 10 blocks and 2 retries, so requests_sent is 12 and blocksTried
// must bring it back to 10.
TEST(RecordLine, StationFieldsAreTakenWhenPresent) {
  yield::Record r;
  const std::string line = record("st", "/dev/ttyUSB2", kShift, 1500, "loaded", 2, 10,
                                  {{"slot", 3},
                                   {"unit", "SN-0042"},
                                   {"station_run", "run-7"},
                                   {"tags", {{"line", "L2"}, {"shift", "night"}, {"odd", 5}}},
                                   {"port_identity", {{"serial", "A10K1234"}, {"path", {1, 2}}}}});
  ASSERT_EQ(yield::readRecordLine(line, r).kind, yield::LineKind::Record);
  EXPECT_EQ(r.slot, "3");
  EXPECT_EQ(r.slotOrPort(), "3");
  const std::vector<std::pair<std::string, std::string>> tags = {{"line", "L2"},
                                                                 {"shift", "night"}};
  EXPECT_EQ(r.tags, tags);  // a tag that is not text is passed over
  EXPECT_EQ(r.retries, 2);
  EXPECT_EQ(r.blocksTried(), 10);
  EXPECT_EQ(r.loadMs(), 1500);

  const std::string nulls = record("st", "COM4", kShift, 10, "loaded", 0, 10,
                                   {{"slot", nullptr}, {"tags", nullptr}, {"unit", nullptr}});
  // The same Record is used again on purpose. It still holds slot 3 and two tags from the line
  // above, so this part fails if reading a line does not clear what the new record leaves null.
  ASSERT_EQ(yield::readRecordLine(nulls, r).kind, yield::LineKind::Record);
  EXPECT_EQ(r.slotOrPort(), "COM4");
  EXPECT_TRUE(r.tags.empty());
}

TEST(IsoTime, FormsAndZones) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t ms;
    bool dateOnly;
  } cases[] = {
      {"2026-12-23", true, kShift - 6 * 3600000LL, true},
      {"2026-12-23T06:00Z", true, kShift, false},
      {"2026-12-23T06:00", true, kShift, false},
      {"2026-12-23 06:00:00", true, kShift, false},
      {"2026-12-23T06:00:00.5Z", true, kShift + 500, false},
      {"2026-12-23T06:00:00.123456Z", true, kShift + 123, false},
      {"2026-12-23T07:30:00+01:30", true, kShift, false},
      {"2026-12-23T04:00:00-0200", true, kShift, false},
      {"2026-13-01", false, 0, false},
      // Days a month does not have are no date, not the next month's.
      {"2027-02-31", false, 0, false},
      {"2027-02-29", false, 0, false},
      {"2027-04-31T10:00Z", false, 0, false},
      {"2100-02-29", false, 0, false},
      {"2028-02-29", true, 1835395200000, true},
      {"2000-02-29", true, 951782400000, true},
      {"2026-12-31", true, kShift - 6 * 3600000LL + 8 * 86400000LL, true},
      {"2026-12-23T25:00", false, 0, false},
      {"2026-12-23T06", false, 0, false},
      {"2026-12-23T06:00:00.Z", false, 0, false},
      {"2026-12-23T06:00:00Zjunk", false, 0, false},
      {"23.12.2026", false, 0, false},
  };
  for (const Case& c : cases) {
    std::int64_t ms = 0;
    bool dateOnly = false;
    EXPECT_EQ(yield::parseIsoTime(c.text, ms, &dateOnly), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(ms, c.ms) << c.text;
    EXPECT_EQ(dateOnly, c.dateOnly) << c.text;
  }
  EXPECT_EQ(yield::isoSeconds(kShift + 999), "2026-12-23T06:00:00Z");
}

// The fixture (tests/report/make-fixture.sh): 2 stations x 3 slots x 12
// rounds; the image changes after round 6 (3 blocks, then 5).
TEST(Figures, TheFixtureAgainstAHandCount) {
  for (const unsigned threads : {1U, 4U}) {
    const Read run = readFiles({kStations}, {}, threads);
    ASSERT_TRUE(run.ok) << run.error;
    const yield::Summary& s = run.summary;
    EXPECT_TRUE(run.said.empty());
    EXPECT_EQ(s.lines.read, 72U);
    EXPECT_EQ(s.lines.used, 72U);
    EXPECT_EQ(s.lines.leftOut, 0U);

    // Failed: B2 refused in rounds 4 and 9, B3 hung up in round 6 and was
    // gone in round 11. A2's corrupt replies cost one retry in 6 rounds.
    EXPECT_EQ(s.totals.units, 72U);
    EXPECT_EQ(s.totals.loaded, 68U);
    EXPECT_EQ(s.totals.firstTime, 62U);
    EXPECT_EQ(s.totals.retries, 6U);
    // Blocks tried: 48 in each slot that loaded every round (6 x 3 + 6 x 5);
    // B2 tried 2 of 3 and 4 of 5 when refused at block 1, B3 2 of 3 when the
    // line hung up during block 1 and none when it was gone.
    EXPECT_EQ(s.totals.blocks, 4U * 48 + (48 - 3 + 2 - 5 + 4) + (48 - 3 + 2 - 5));
    EXPECT_NEAR(s.totals.retriesPer100, 100.0 * 6 / 280, 1e-9);
    EXPECT_NEAR(s.totals.yield, 68.0 / 72, 1e-12);
    EXPECT_NEAR(s.totals.firstTimeYield, 62.0 / 72, 1e-12);

    ASSERT_EQ(s.hosts.size(), 2U);
    EXPECT_EQ(s.hosts[0].host, "station-a");
    EXPECT_EQ(s.hosts[0].loaded, 36U);
    EXPECT_EQ(s.hosts[1].loaded, 32U);
    ASSERT_EQ(s.slots.size(), 6U);
    const std::map<std::string, std::uint64_t> loaded = {{"./A1", 12}, {"./A2", 12}, {"./A3", 12},
                                                         {"./B1", 12}, {"./B2", 10}, {"./B3", 10}};
    for (const yield::Row& r : s.slots) {
      EXPECT_EQ(r.units, 12U) << r.slot;
      EXPECT_EQ(r.loaded, loaded.at(r.slot)) << r.slot;
      const auto same = [&](const json& j) { return j["host"] == r.host && j["port"] == r.slot; };
      EXPECT_EQ(r.median, percentileOf(0.5, same)) << r.slot;
      EXPECT_EQ(r.p95, percentileOf(0.95, same)) << r.slot;
    }
    EXPECT_EQ(slotRow(s, "station-a", "./A2")->firstTime, 6U);
    EXPECT_EQ(s.totals.median, percentileOf(0.5, [](const json&) { return true; }));

    // The Pareto: the two refusals first, then the two single faults.
    ASSERT_EQ(s.failures.size(), 3U);
    EXPECT_EQ(s.failures[0].result, "refused");
    EXPECT_EQ(s.failures[0].reason, "Invalid data");
    EXPECT_EQ(s.failures[0].count, 2U);
    EXPECT_DOUBLE_EQ(s.failures[0].share, 0.5);
    EXPECT_EQ(s.failures[1].reason, "./B3 does not exist");
    EXPECT_EQ(s.failures[2].reason,
              "The serial line hung up during block N (was the device unplugged?).");
    EXPECT_DOUBLE_EQ(s.failures[2].cumulative, 1.0);

    // The image change: rounds 1 to 6, then 7 to 12 (07:30 on).
    ASSERT_EQ(s.images.size(), 2U);
    EXPECT_EQ(s.images[0].units, 36U);
    EXPECT_EQ(s.images[1].units, 36U);
    EXPECT_EQ(s.images[0].sha256.substr(0, 8), "3704abb7");
    EXPECT_EQ(yield::isoSeconds(s.images[1].firstMs), "2026-12-23T07:30:00Z");
    EXPECT_EQ(yield::isoSeconds(s.images[0].lastMs), "2026-12-23T07:20:00Z");

    // Busy: each station's run lies within one minute, 24 runs at 24
    // different minutes; 06:00 to 08:50 in three hourly bars of 8, 8 and 8
    // runs' units.
    EXPECT_DOUBLE_EQ(s.busyHours, 24.0 / 60);
    EXPECT_DOUBLE_EQ(s.unitsPerHour, 72 / 0.4);
    ASSERT_EQ(s.hourly.size(), 3U);
    for (const yield::HourRow& h : s.hourly) EXPECT_EQ(h.units, 24U);

    // Drift: A3 was slowed on purpose (150 ms before every reply); A2 is the
    // only slot with retries.
    ASSERT_EQ(s.drift.size(), 2U);
    EXPECT_EQ(s.drift[0].slot, "./A2");
    EXPECT_EQ(s.drift[0].rule, yield::DriftRow::Rule::Retries);
    EXPECT_NEAR(s.drift[0].figure, 12.5, 1e-9);
    EXPECT_EQ(s.drift[1].slot, "./A3");
    EXPECT_EQ(s.drift[1].rule, yield::DriftRow::Rule::LoadTime);
    EXPECT_GT(s.drift[1].figure, 1.5 * s.drift[1].lineFigure);
  }
}

// The second fixture (tests/report/make-lots-fixture.sh): one station of
// three slots, six rounds in two lots; C2 refuses block 1 every round (0%),
// round 5 was stopped with Ctrl-C (three interrupted units).
TEST(Figures, TheLotsFixtureAgainstAHandCount) {
  const std::string lots = kData + "/lots.jsonl";
  yield::Filters filters;
  filters.by = {"lot"};
  const Read run = readFiles({lots}, filters);
  ASSERT_TRUE(run.ok) << run.error;
  const yield::Summary& s = run.summary;
  EXPECT_EQ(s.totals.units, 18U);
  EXPECT_EQ(s.totals.loaded, 10U);
  EXPECT_EQ(s.totals.failed, 5U);
  EXPECT_EQ(s.totals.interrupted, 3U);
  EXPECT_DOUBLE_EQ(s.totals.yield, 10.0 / 15);
  const yield::Row* c2 = slotRow(s, "station-c", "./C2");
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(c2->failed, 5U);
  EXPECT_EQ(c2->interrupted, 1U);
  EXPECT_DOUBLE_EQ(slotRow(s, "station-c", "./C1")->yield, 1.0);
  // C2 is named for its yield, and only C2.
  std::vector<std::string> named;
  for (const yield::DriftRow& d : s.drift)
    if (d.rule == yield::DriftRow::Rule::Yield)
      named.push_back(d.slot + ": " + yield::driftText(d));
  EXPECT_EQ(named, std::vector<std::string>{
                       "./C2: yield 0%: none of 5 units loaded; the rest of the line 100.0%"});
  // The lots: L41 rounds 1 to 3 (6 loaded, C2's 3 refused), L42 4 to 6
  // (4 loaded, 2 refused, 3 interrupted).
  ASSERT_EQ(s.by.size(), 1U);
  ASSERT_EQ(s.by[0].rows.size(), 2U);
  EXPECT_EQ(s.by[0].rows[0].slot, "L41");
  EXPECT_EQ(s.by[0].rows[0].loaded, 6U);
  EXPECT_EQ(s.by[0].rows[0].failed, 3U);
  EXPECT_EQ(s.by[0].rows[1].slot, "L42");
  EXPECT_EQ(s.by[0].rows[1].loaded, 4U);
  EXPECT_EQ(s.by[0].rows[1].interrupted, 3U);
  ASSERT_EQ(s.failures.size(), 1U);
  EXPECT_EQ(s.failures[0].result, "refused");
  EXPECT_EQ(s.failures[0].count, 5U);

  // The same in the three forms.
  const std::string text = yield::renderText(s);
  EXPECT_NE(text.find("  interrupted                  3"), std::string::npos) << text;
  EXPECT_NE(text.find(named[0].substr(6)), std::string::npos) << text;
  const json j = json::parse(yield::renderJson(s, "9"));
  EXPECT_EQ(j["totals"]["interrupted"], 3);
  EXPECT_EQ(j["by"][0]["values"][1]["interrupted"], 3);
  EXPECT_EQ(j["slots_to_look_at"][0]["slot"], "./C2");
  const std::string page = yield::renderHtml(s, "9");
  EXPECT_NE(page.find("id=\"total-interrupted\">3<"), std::string::npos);
  const std::size_t look = page.find("id=\"look\"");
  EXPECT_NE(page.find("<b>station-c ./C2</b>: yield 0%", look), std::string::npos);
  EXPECT_NE(page.find("<h2>Per lot</h2>"), std::string::npos);
}

TEST(Figures, DamagedLinesAreCountedAndNamed) {
  const Read run = readFiles({kStations, kDamaged});
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.summary.lines.read, 72U + 7);
  EXPECT_EQ(run.summary.lines.used, 73U);
  EXPECT_EQ(run.summary.lines.leftOut, 6U);
  EXPECT_EQ(run.summary.totals.units, 73U);
  const std::vector<std::string> said = {
      kDamaged + ":1: truncated record",
      kDamaged + ":2: not JSON (byte 1)",
      kDamaged + ":3: schema 2, which this reader does not know",
      kDamaged + ":4: a record with another glued to it",
      kDamaged + ":6: JSON, but not an object",
      kDamaged + ":7: no host",
  };
  // The whole list is compared, so the messages must come in line order although several threads
  // do the reading.
  EXPECT_EQ(run.said, said);
}

// 13 bad lines and the cut last one make 14 left out. The first 10 are named and one closing
// message stands for the other 4, which gives 11 messages. The last line has no newline and must
// be counted all the same.
TEST(Figures, TenBadLinesAreNamedThenCounted) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 13; ++i) text += "bad " + std::to_string(i) + "\n";
  text += record("st", "COM3", kShift, 100) + "\n";
  text += "{\"schema\":1";  // the last line, cut short without its newline
  const std::string path = dir.file("bad.jsonl", text);
  const Read run = readFiles({path});
  EXPECT_EQ(run.summary.lines.leftOut, 14U);
  EXPECT_EQ(run.summary.lines.used, 1U);
  ASSERT_EQ(run.said.size(), 11U);
  EXPECT_EQ(run.said[0], path + ":1: not JSON (byte 1)");
  EXPECT_EQ(run.said[9], path + ":10: not JSON (byte 1)");
  EXPECT_EQ(run.said[10], "4 more lines left out, not named");
}

// The middle line is 3 MiB long. The reader has to give it up as one line, pick up again after its
// newline and keep the numbering right; the record behind it shows that nothing after it is lost.
TEST(Figures, ALineTooLongIsOneLineLeftOut) {
  TempDir dir;
  const std::string path =
      dir.file("long.jsonl", record("st", "COM3", kShift, 100) + "\n" +
                                 std::string(std::size_t{3} << 20, 'x') + "\n" +
                                 record("st", "COM3", kShift + 1000, 100) + "\n");
  const Read run = readFiles({path});
  EXPECT_EQ(run.summary.lines.used, 2U);
  EXPECT_EQ(run.summary.lines.leftOut, 1U);
  ASSERT_EQ(run.said.size(), 1U);
  EXPECT_EQ(run.said[0], path + ":2: longer than 65536 bytes");
}

// The first file is sound, yet one that cannot be opened makes the whole read fail, with the file
// and the system's reason in the error.
TEST(Figures, AFileThatCannotBeOpenedReadsNothing) {
  const Read run = readFiles({kStations, kData + "/no-such-file.jsonl"});
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, kData + "/no-such-file.jsonl: cannot be read: No such file or directory");
}

TEST(Filters, EachFilterAgainstAHandCount) {
  // The end of a time range is exclusive, so a bare date used as the end is moved on by a day,
  // 86400000 ms, to take in that whole date. A date used as the start stays at its midnight.
  auto at = [](const char* text, bool until = false) {
    std::int64_t ms = 0;
    bool dateOnly = false;
    EXPECT_TRUE(yield::parseIsoTime(text, ms, &dateOnly));
    return ms + (until && dateOnly ? 86400000 : 0);
  };
  struct Case {
    const char* name;
    yield::Filters filters;
    std::uint64_t units;
    std::uint64_t loaded;
  };
  std::vector<Case> cases;
  // Each case starts from empty filters and sets just what it is about, so nothing carries over
  // from the case before.
  auto add = [&](const char* name, std::uint64_t units, std::uint64_t loaded, auto set) {
    yield::Filters f;
    set(f);
    cases.push_back({name, f, units, loaded});
  };
  add("host", 36, 32, [](yield::Filters& f) { f.hosts = {"station-b"}; });
  add("two hosts", 72, 68, [](yield::Filters& f) { f.hosts = {"station-b", "station-a"}; });
  add("port", 12, 10, [](yield::Filters& f) { f.ports = {"./B2"}; });
  add("slot falls back to the port", 24, 22, [](yield::Filters& f) { f.slots = {"./B2", "./A1"}; });
  add("image prefix", 36, 34, [](yield::Filters& f) { f.images = {"3704ab"}; });
  add("image prefix in capitals", 36, 34, [](yield::Filters& f) { f.images = {"F7DFCC"}; });
  // This case and the next use the same instant, 07:30, and get 36 units each. So since takes in a
  // unit that starts at that very moment, until leaves it out, and two ranges that meet count no
  // unit twice.
  add("since, rounds 7 to 12", 36, 34, [&](yield::Filters& f) {
    f.hasSince = true;
    f.sinceMs = at("2026-12-23T07:30Z");
  });
  add("until, rounds 1 to 6", 36, 34, [&](yield::Filters& f) {
    f.hasUntil = true;
    f.untilMs = at("2026-12-23T07:30:00Z");
  });
  add("until a date: that whole day", 72, 68, [&](yield::Filters& f) {
    f.hasUntil = true;
    f.untilMs = at("2026-12-23", true);
  });
  add("since the next day", 0, 0, [&](yield::Filters& f) {
    f.hasSince = true;
    f.sinceMs = at("2026-12-24");
  });
  // Different kinds of filter must all pass, while several values of one kind, as in the case with
  // two hosts, are alternatives.
  add("host and port", 12, 12, [](yield::Filters& f) {
    f.hosts = {"station-a"};
    f.ports = {"./A3"};
  });
  add("a host that is not there", 0, 0, [](yield::Filters& f) { f.hosts = {"station-c"}; });
  add("a tag that no record has", 0, 0, [](yield::Filters& f) { f.tags = {{"line", "L1"}}; });
  for (const Case& c : cases) {
    const Read run = readFiles({kStations}, c.filters);
    EXPECT_EQ(run.summary.totals.units, c.units) << c.name;
    EXPECT_EQ(run.summary.totals.loaded, c.loaded) << c.name;
    // A record held back by a filter is counted as filtered, not as left out, so the two counts
    // together must still cover all 72 lines.
    EXPECT_EQ(run.summary.lines.used + run.summary.lines.filtered, 72U) << c.name;
  }
}

TEST(Filters, SlotsAndTagsOfStationRecords) {
  TempDir dir;
  std::string text;
  // Slot 1 on two adapters in turn (the port changed), slot 2, and a record
  // without a slot.
  text += record("st", "/dev/ttyUSB0", kShift, 100, "loaded", 0, 10,
                 {{"slot", 1}, {"tags", {{"line", "L1"}, {"shift", "day"}}}}) +
          "\n";
  text += record("st", "/dev/ttyUSB5", kShift + 1000, 100, "loaded", 0, 10,
                 {{"slot", "1"}, {"tags", {{"line", "L1"}, {"shift", "night"}}}}) +
          "\n";
  text += record("st", "/dev/ttyUSB1", kShift + 2000, 100, "refused", 0, 10,
                 {{"slot", "2"}, {"tags", {{"line", "L2"}, {"shift", "night"}}}}) +
          "\n";
  text += record("st", "/dev/ttyUSB1", kShift + 3000, 100) + "\n";
  const std::string path = dir.file("station.jsonl", text);

  const Read all = readFiles({path});
  // The number 1 and the text 1 name the same slot, so the first two records share a row although
  // the port changed. The row named by its port comes first because a slash sorts before a digit.
  ASSERT_EQ(all.summary.slots.size(), 3U);
  EXPECT_EQ(all.summary.slots[0].slot, "/dev/ttyUSB1");
  EXPECT_EQ(all.summary.slots[1].slot, "1");
  EXPECT_EQ(all.summary.slots[1].units, 2U);
  EXPECT_EQ(all.summary.slots[2].slot, "2");

  // The filter on /dev/ttyUSB1 finds one unit, not two: the refused record used that port as well,
  // but it has slot 2, and the port counts only where there is no slot. Of the two night records,
  // just one is also on line L1, since all the tags given must match.
  struct Case {
    const char* name;
    std::vector<std::string> slots;
    std::vector<std::pair<std::string, std::string>> tags;
    std::uint64_t units;
  } cases[] = {
      {"slot", {"1"}, {}, 2},
      {"slot, else the port", {"/dev/ttyUSB1"}, {}, 1},
      {"tag", {}, {{"shift", "night"}}, 2},
      {"every tag given", {}, {{"shift", "night"}, {"line", "L1"}}, 1},
      {"tag and slot", {"2"}, {{"line", "L2"}}, 1},
      {"a tag's value must match whole", {}, {{"line", "L"}}, 0},
  };
  for (const Case& c : cases) {
    yield::Filters f;
    f.slots = c.slots;
    f.tags = c.tags;
    EXPECT_EQ(readFiles({path}, f).summary.totals.units, c.units) << c.name;
  }
}

// Slots of 60 units each; the named one's units are given, the others load
// in 10 s with no retry.
std::string slotRecords(const std::string& slot, int units, std::int64_t startMs,
                        const std::function<std::int64_t(int)>& loadMs,
                        const std::function<int(int)>& retries) {
  std::string text;
  // Units start a minute apart, so i is also their order in time, whatever order the lines are
  // later written in. Each unit has 100 blocks, which makes retries(i) directly a figure per 100
  // blocks.
  for (int i = 0; i < units; ++i)
    text += record("st", slot, startMs + i * 60000LL, loadMs(i), "loaded", retries(i), 100) + "\n";
  return text;
}

TEST(Drift, EachSlotsLastFiftyUnitsAgainstTheLine) {
  struct Case {
    const char* name;
    std::function<std::int64_t(int)> loadMs;  // of COM4's unit i (0 to 59)
    std::function<int(int)> retries;
    bool reverse;       // the records in the file in reverse order
    bool loadNamed;     // COM4 named for its load time
    bool retriesNamed;  // ... for its retries
  } cases[] = {
      {"as fast as the rest", [](int) { return 10000; }, [](int) { return 0; }, false, false,
       false},
      {"exactly 1.5 x is not more", [](int) { return 15000; }, [](int) { return 0; }, false, false,
       false},
      {"just over 1.5 x", [](int) { return 15001; }, [](int) { return 0; }, false, true, false},
      // Over all 60 units its median is the line's; over its last 50 it is not.
      {"slow in its last 50 only", [](int i) { return i < 30 ? 10000 : 16000; },
       [](int) { return 0; }, false, true, false},
      {"newest first in the file: still its last 50 by time",
       [](int i) { return i < 30 ? 10000 : 16000; }, [](int) { return 0; }, true, true, false},
      // Over all 60 units 3.3 retries per 100 blocks; none in its last 50.
      {"retries before its last 50 only", [](int) { return 10000; },
       [](int i) { return i < 10 ? 20 : 0; }, false, false, false},
      {"newest first, retries before its last 50 only", [](int) { return 10000; },
       [](int i) { return i < 10 ? 20 : 0; }, true, false, false},
      {"retries: 2 per 100 blocks where the line has none", [](int) { return 10000; },
       [](int) { return 2; }, false, false, true},
      {"retries below the floor of 1 per 100 blocks", [](int) { return 10000; },
       [](int i) { return i % 2; }, false, false, false},
      {"both", [](int) { return 20000; }, [](int) { return 5; }, false, true, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string text;
    for (const char* other : {"COM1", "COM2", "COM3"})
      text += slotRecords(
          other, 60, kShift, [](int) { return 10000; }, [](int) { return 0; });
    std::string slow = slotRecords("COM4", 60, kShift, c.loadMs, c.retries);
    if (c.reverse) {
      std::vector<std::string> lines;
      std::istringstream in(slow);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      std::reverse(lines.begin(), lines.end());
      slow.clear();
      for (const std::string& l : lines) slow += l + "\n";
    }
    const Read run = readFiles({dir.file("d.jsonl", text + slow)});
    bool load = false;
    bool retries = false;
    for (const yield::DriftRow& d : run.summary.drift) {
      EXPECT_EQ(d.slot, "COM4") << c.name;
      EXPECT_EQ(d.units, 50U) << c.name;
      (d.rule == yield::DriftRow::Rule::LoadTime ? load : retries) = true;
    }
    EXPECT_EQ(load, c.loadNamed) << c.name;
    EXPECT_EQ(retries, c.retriesNamed) << c.name;
    EXPECT_DOUBLE_EQ(run.summary.lineMedianLoadMs, 10000) << c.name;
  }
}

// The yield rule: COM4's units against three other slots', by hand.
TEST(Drift, ASlotOfLowYieldIsNamedWithItsReason) {
  struct Case {
    const char* name;
    int othersLoaded;    // of each other slot's 20 units (-1: no other slots)
    int units, loaded;   // COM4's
    const char* result;  // COM4's failed units'
    bool named;
    const char* reason;  // a part of its reason
  } cases[] = {
      {"none of 3 loaded", 20, 3, 0, "refused", true, "none of 3 units loaded"},
      {"none of 2: below the minimum", 20, 2, 0, "refused", false, ""},
      {"none of 3 on a line that loads 10%", 2, 3, 0, "transfer-failed", true,
       "the rest of the line 10.0%"},
      {"none of 3, the only slot", -1, 3, 0, "port-error", true, "no other slot to compare"},
      {"check-failed is a failure", 20, 3, 0, "check-failed", true, "yield 0%"},
      {"one failure in 3 is chance", 20, 3, 2, "refused", false, ""},
      {"15 of 20 on a line of 100%", 20, 20, 15, "refused", true, "15 of 20 units loaded"},
      {"19 of 20 is chance", 20, 20, 19, "refused", false, ""},
      {"9 of 10 on a line of 50%", 10, 10, 9, "refused", false, ""},
      {"47 of 50 against 95%: within the margin", 19, 50, 47, "refused", false, ""},
      {"interrupted units are no failures", 20, 3, 0, "interrupted", false, ""},
      {"nor are held ones", 20, 5, 0, "held", false, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string text;
    for (const char* other : {"COM1", "COM2", "COM3"})
      for (int i = 0; c.othersLoaded >= 0 && i < 20; ++i)
        text += record("st", other, kShift + i * 60000LL, 1000,
                       i < c.othersLoaded ? "loaded" : "refused") +
                "\n";
    for (int i = 0; i < c.units; ++i)
      text += record("st", "COM4", kShift + i * 60000LL, 1000, i < c.loaded ? "loaded" : c.result) +
              "\n";
    const Read run = readFiles({dir.file("y.jsonl", text)});
    std::vector<yield::DriftRow> named;
    for (const yield::DriftRow& d : run.summary.drift)
      if (d.rule == yield::DriftRow::Rule::Yield) named.push_back(d);
    ASSERT_EQ(named.size(), c.named ? 1U : 0U) << c.name;
    if (!c.named) continue;
    EXPECT_EQ(named[0].slot, "COM4") << c.name;
    const std::string reason = yield::driftText(named[0]);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
    // The same in the text and the JSON.
    EXPECT_NE(yield::renderText(run.summary).find(reason), std::string::npos) << c.name;
    const json j = json::parse(yield::renderJson(run.summary, "9"));
    bool inJson = false;
    for (const json& row : j["slots_to_look_at"])
      inJson = inJson || (row["figure"] == "yield" && row["slot"] == "COM4" &&
                          row["reason"] == reason && row["loaded"] == c.loaded);
    EXPECT_TRUE(inJson) << c.name << j["slots_to_look_at"].dump();
  }
}

// Interrupted and held units are counted beside the yield, not in it; a
// unit whose check failed is a failure.
TEST(Figures, InterruptedAndHeldUnitsStandBesideTheYield) {
  TempDir dir;
  std::string text;
  const char* results[] = {"loaded",      "loaded", "loaded",  "interrupted",
                           "interrupted", "held",   "refused", "check-failed"};
  int i = 0;
  for (const char* result : results)
    text += record("st", "COM3", kShift + 60000LL * i++, 1000, result, 0, 10,
                   {{"reason", std::string(result) == "check-failed" ? "image differs" : ""}}) +
            "\n";
  const Read run = readFiles({dir.file("i.jsonl", text)});
  const yield::Row& t = run.summary.totals;
  EXPECT_EQ(t.units, 8U);
  EXPECT_EQ(t.loaded, 3U);
  EXPECT_EQ(t.interrupted, 2U);
  EXPECT_EQ(t.held, 1U);
  EXPECT_EQ(t.failed, 2U);
  EXPECT_DOUBLE_EQ(t.yield, 3.0 / 5);
  EXPECT_DOUBLE_EQ(t.firstTimeYield, 3.0 / 5);
  std::vector<std::string> failed;
  for (const yield::FailureRow& f : run.summary.failures) failed.push_back(f.result);
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"check-failed", "refused"}));
  const json j = json::parse(yield::renderJson(run.summary, "9"));
  EXPECT_EQ(j["totals"]["interrupted"], 2);
  EXPECT_EQ(j["totals"]["held"], 1);
  EXPECT_EQ(j["totals"]["failed"], 2);
  EXPECT_EQ(j["slots"][0]["interrupted"], 2);
  EXPECT_DOUBLE_EQ(j["totals"]["yield"].get<double>(), 0.6);
  const std::string out = yield::renderText(run.summary);
  EXPECT_NE(out.find("  interrupted                  2  (stopped by a person; not in the yield)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  failed                       2   40.0%"), std::string::npos) << out;
  const std::string page = yield::renderHtml(run.summary, "9");
  EXPECT_NE(page.find("id=\"total-interrupted\">2<"), std::string::npos);
  EXPECT_NE(page.find("id=\"total-held\">1<"), std::string::npos);
}

TEST(Histogram, ExactBelowTwoSecondsAndWithinAThousandthAbove) {
  // The seed is fixed and the standard lays down this generator's sequence, so a failure can be
  // repeated with the same values.
  std::mt19937_64 random(7);
  for (const std::int64_t most : {2047LL, 60000LL, 20000000LL}) {
    yield::Histogram h;
    std::vector<std::int64_t> values;
    for (int i = 0; i < 5001; ++i) {
      const auto v = static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(most + 1));
      values.push_back(v);
      h.add(v);
    }
    std::sort(values.begin(), values.end());
    for (const double p : {0.05, 0.25, 0.5, 0.75, 0.95, 1.0}) {
      // The same nearest rank, over 5001 values: p = 0.5 gives 2500.5, rounded up to 2501, the
      // middle value at index 2500. p = 1.0 gives the largest.
      const auto exact = values[static_cast<std::size_t>(std::ceil(p * 5001)) - 1];
      const std::int64_t got = h.percentile(p);
      if (exact < 2048) {
        EXPECT_EQ(got, exact) << p;
      } else {
        // The allowance grows with the value: 60 ms at one minute, 20 s at 20000000 ms.
        EXPECT_NEAR(static_cast<double>(got), static_cast<double>(exact), exact / 1000.0) << p;
      }
    }
  }
  // An empty histogram answers -1, which cannot be mistaken for a load time of 0 ms.
  EXPECT_EQ(yield::Histogram().percentile(0.5), -1);
}

// Host, port and reason are all too long for an 80-column line, so the text form has to shorten or
// wrap them. The three hosts share one port name, and still there must be three slot rows, one for
// each host.
TEST(Forms, TextFitsEightyColumnsAndJsonHasTheContractsMembers) {
  TempDir dir;
  const std::string longHost(60, 'h');
  std::string text;
  for (int i = 0; i < 3; ++i)
    text +=
        record(longHost + std::to_string(i), "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234",
               kShift + i * 1000LL, 25000, i == 0 ? "transfer-failed" : "loaded", 3, 500,
               {{"reason", std::string(200, 'r')}}) +
        "\n";
  const Read run = readFiles({dir.file("long.jsonl", text)});
  std::istringstream lines(yield::renderText(run.summary));
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) EXPECT_LE(l.size(), 80U) << l;
  // Without this, an empty report would pass the width check, as there would be no line to
  // measure.
  EXPECT_GT(count, 20);

  const json j = json::parse(yield::renderJson(run.summary, "9.9"));
  for (const char* member : {"schema", "tool", "version", "files", "filters", "lines",
                             "first_start", "last_end", "totals", "hosts", "slots", "failures",
                             "images", "units_over_time", "line_medians", "slots_to_look_at"})
    EXPECT_TRUE(j.contains(member)) << member;
  EXPECT_EQ(j["totals"]["units"], 3);
  EXPECT_EQ(j["totals"]["loaded"], 2);
  // Above 2048 ms a load time is kept to within 0.1%.
  EXPECT_NEAR(j["totals"]["load_time_s"]["median"].get<double>(), 25.0, 0.025);
  EXPECT_EQ(j["failures"][0]["result"], "transfer-failed");
  EXPECT_EQ(j["slots"].size(), 3U);
}

// What the program prints is made a piece at a time from a summary that
// let its tally's slots go as it went: the same text and JSON as made whole
// from a tally kept, and a writer that fails is asked for nothing more.
TEST(Forms, TheFormsMadeInPiecesFromATallyLetGoAreTheWholeOnes) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += record("host-" + std::to_string(i % 7), "COM" + std::to_string(i), kShift + i * 1000LL,
                   20000 + i, i % 11 == 0 ? "transfer-failed" : "loaded", i % 5, 500) +
            "\n";
  const std::vector<std::string> files = {dir.file("many.jsonl", text)};
  yield::Tally tally;
  yield::LineCounts counts;
  std::string error;
  ASSERT_TRUE(yield::readRecordFiles(
      files, {}, 3, tally, counts, [](const std::string&) {}, error));
  const yield::Summary kept = yield::summarize(tally, counts, files, {});
  const yield::Summary letGo = yield::summarize(std::move(tally), counts, files, {});
  const std::string whole = yield::renderText(kept);
  ASSERT_GT(whole.size(), 200000U) << "several pieces";
  std::string pieces;
  int calls = 0;
  EXPECT_TRUE(yield::renderTextTo(letGo, [&](std::string_view piece) {
    pieces += piece;
    ++calls;
    return true;
  }));
  EXPECT_EQ(pieces, whole);
  EXPECT_GT(calls, 2);
  EXPECT_EQ(yield::renderJson(letGo, "9"), yield::renderJson(kept, "9"));
  calls = 0;
  EXPECT_FALSE(yield::renderTextTo(letGo, [&](std::string_view) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

// --by: a tag's or the product's values, each against a hand count.
TEST(Figures, ByATagOrTheProduct) {
  TempDir dir;
  std::string text;
  // lot L1: 4 units, 3 loaded; lot L2: 2, 0 loaded; none: 1 loaded; the
  // products P-a (L1's) and P-b (the rest), one unit with neither.
  auto add = [&](const char* lot, const char* product, const char* result) {
    json extra = json::object();
    if (lot != nullptr) extra["tags"] = {{"lot", lot}, {"line", "2"}};
    if (product != nullptr) extra["product"] = product;
    static int n = 0;
    text += record("st", "COM3", kShift + 60000LL * n++, 1000, result, 0, 10, extra) + "\n";
  };
  for (const char* r : {"loaded", "loaded", "loaded", "refused"}) add("L1", "P-a", r);
  add("L2", "P-b", "refused");
  add("L2", "P-b", "transfer-failed");
  add("L2", "P-b", "interrupted");
  add(nullptr, nullptr, "loaded");
  yield::Filters filters;
  filters.by = {"lot", "product"};
  const Read run = readFiles({dir.file("by.jsonl", text)}, filters);
  ASSERT_EQ(run.summary.by.size(), 2U);
  const yield::ByTable& lot = run.summary.by[0];
  EXPECT_EQ(lot.key, "lot");
  ASSERT_EQ(lot.rows.size(), 3U);
  EXPECT_EQ(lot.rows[0].slot, "L1");
  EXPECT_EQ(lot.rows[0].units, 4U);
  EXPECT_EQ(lot.rows[0].loaded, 3U);
  EXPECT_EQ(lot.rows[1].slot, "L2");
  EXPECT_EQ(lot.rows[1].failed, 2U);
  EXPECT_EQ(lot.rows[1].interrupted, 1U);
  EXPECT_DOUBLE_EQ(lot.rows[1].yield, 0);
  EXPECT_EQ(lot.rows[2].slot, "");  // no lot: last
  EXPECT_EQ(lot.rows[2].loaded, 1U);
  const yield::ByTable& product = run.summary.by[1];
  ASSERT_EQ(product.rows.size(), 3U);
  EXPECT_EQ(product.rows[0].slot, "P-a");
  EXPECT_EQ(product.rows[1].units, 3U);

  const std::string out = yield::renderText(run.summary);
  EXPECT_NE(out.find("Per lot (tag)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Per product\n"), std::string::npos) << out;
  EXPECT_NE(out.find(yield::format("\n%-29s%7d %6s", "L1", 4, "75.0%")), std::string::npos) << out;
  EXPECT_NE(out.find(yield::format("\n%-29s%7d %6s", "(none)", 1, "100.0%")), std::string::npos)
      << out;
  const json j = json::parse(yield::renderJson(run.summary, "9"));
  EXPECT_EQ(j["filters"]["by"], json({"lot", "product"}));
  EXPECT_EQ(j["by"][0]["key"], "lot");
  EXPECT_EQ(j["by"][0]["values"][1]["value"], "L2");
  EXPECT_EQ(j["by"][0]["values"][1]["failed"], 2);
  EXPECT_EQ(j["by"][0]["values"][2]["value"], nullptr);
  EXPECT_EQ(j["by"][1]["values"][0]["loaded"], 3);
  const std::string page = yield::renderHtml(run.summary, "9");
  EXPECT_NE(page.find("<h2>Per lot</h2>"), std::string::npos);
  EXPECT_NE(page.find("Yield per product, worst first"), std::string::npos);
}

// Hours for a day, days for a month, weeks past that.
TEST(Figures, TimeBucketsFitTheSpan) {
  struct Case {
    std::int64_t spanHours;
    int hours;
  } cases[] = {{0, 1},          {23, 1},         {95, 1},          {96, 24},
               {30 * 24LL, 24}, {95 * 24LL, 24}, {200 * 24LL, 168}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string text = record("st", "COM3", kShift, 1000) + "\n" +
                             record("st", "COM3", kShift + c.spanHours * 3600000, 1000, "refused") +
                             "\n";
    const Read run = readFiles({dir.file("t.jsonl", text)});
    ASSERT_FALSE(run.summary.hourly.empty());
    EXPECT_EQ(run.summary.hourly.front().hours, c.hours) << c.spanHours;
    std::uint64_t units = 0;
    for (const yield::HourRow& h : run.summary.hourly) units += h.units;
    EXPECT_EQ(units, 2U);
    std::uint64_t loaded = 0;
    std::uint64_t failed = 0;
    for (const yield::HourRow& h : run.summary.hourly) {
      loaded += h.loaded;
      failed += h.failed;
    }
    EXPECT_EQ(loaded, 1U);
    EXPECT_EQ(failed, 1U);
    EXPECT_DOUBLE_EQ(run.summary.hourly.back().yield, run.summary.hourly.size() == 1 ? 0.5 : 0.0)
        << c.spanHours;
  }
}

// The page's charts, from the figures: worst first, 0% drawn in red, a
// grid past 40 slots, an outlier clipped with its value, reasons named.
TEST(Forms, ThePageShowsWhatItsNumbersSay) {
  auto slots = [](int n, int zeroEvery, std::int64_t outlierMs) {
    std::string text;
    for (int i = 0; i < n; ++i)
      for (int u = 0; u < 4; ++u)
        text += record("st", "S" + std::to_string(i + 1), kShift + 60000LL * u,
                       i == 1 && u == 0 ? outlierMs : 1500,
                       i % zeroEvery == 2 ? "refused"
                                          : (i == 0 && u == 0 ? "transfer-failed" : "loaded"),
                       0, 10, {{"ack_text", "Invalid data"}, {"reason", "no reply at block 7"}}) +
                "\n";
    return text;
  };
  TempDir dir;
  const Read eight = readFiles({dir.file("8.jsonl", slots(8, 100, 308000))});
  const std::string page = yield::renderHtml(eight.summary, "9");
  const std::size_t chart = page.find("aria-label=\"Yield per slot\"");
  ASSERT_NE(chart, std::string::npos);
  const std::string yieldSvg = page.substr(chart, page.find("</svg>", chart) - chart);
  // S3 (0%) first, then S1 (75%), then the rest; S3's bar red and not empty.
  const std::size_t s3 = yieldSvg.find(">S3<");
  const std::size_t s1 = yieldSvg.find(">S1<");
  const std::size_t s2 = yieldSvg.find(">S2<");
  ASSERT_NE(s3, std::string::npos);
  EXPECT_LT(s3, s1);
  EXPECT_LT(s1, s2);
  EXPECT_NE(yieldSvg.find("fill=\"#c0392b\"><title>st S3: 0.0% (0/4)"), std::string::npos);
  EXPECT_EQ(yieldSvg.find("width=\"0.0\" height=\"11.0\" fill=\"#c0392b\""), std::string::npos);
  // The 308 s outlier: clipped at the axis's end and marked with its value;
  // the axis holds the bulk (seconds, not minutes).
  const std::size_t load = page.find("aria-label=\"Load time per slot\"");
  const std::string loadSvg = page.substr(load, page.find("</svg>", load) - load);
  // (308 s as the histogram keeps it: within 0.1%.)
  EXPECT_NE(loadSvg.find("fill=\"#c0392b\">308.1 s<"), std::string::npos) << loadSvg;
  EXPECT_EQ(loadSvg.find(" min<"), std::string::npos);
  // The Pareto names its reasons.
  EXPECT_NE(page.find(">refused: Invalid data<"), std::string::npos);
  EXPECT_NE(page.find(">transfer-failed: no reply at block N<"), std::string::npos);

  const Read many = readFiles({dir.file("64.jsonl", slots(64, 7, 1500))});
  const std::string grid = yield::renderHtml(many.summary, "9");
  EXPECT_NE(grid.find("(a cell per slot)"), std::string::npos);
  std::size_t cells = 0;
  for (std::size_t at = grid.find("stroke-width=\"2\"><title>st S"); at != std::string::npos;
       at = grid.find("stroke-width=\"2\"><title>st S", at + 1))
    ++cells;
  EXPECT_EQ(cells, 9U);  // the 0% slots (3, 10, ... 59), every one a slot to look at
}

// The program itself.
struct Ran {
  int code = -1;
  std::string out, err;
};

// The arguments go to a shell as they are, so it splits them at spaces; paths passed in must not
// contain any. Standard input is /dev/null by default, so a run that does read it sees the end at
// once and does not wait.
Ran runReport(const std::string& args, const std::string& stdinFile = "/dev/null") {
  TempDir dir;
  const std::string cmd = std::string(REPORT_PATH) + " " + args + " <" + stdinFile + " >" +
                          dir.path() + "/out 2>" + dir.path() + "/err";
  Ran r;
  const int status = std::system(cmd.c_str());
  // system returns a wait status, not an exit code. A run that did not end by exiting is reported
  // as -1, which matches none of the codes expected here.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream out(dir.path() + "/out");
  std::ifstream err(dir.path() + "/err");
  // Both files are read into strings before the function returns, because the directory that holds
  // them is deleted at that point.
  r.out.assign(std::istreambuf_iterator<char>(out), {});
  r.err.assign(std::istreambuf_iterator<char>(err), {});
  return r;
}

TEST(Program, StandardInputAndGzipGiveTheSameReport) {
  TempDir dir;
  const std::string gz = dir.path() + "/stations.jsonl.gz";
  ASSERT_EQ(std::system(("gzip -c " + kStations + " >" + gz).c_str()), 0);
  const Ran plain = runReport("--json " + kStations);
  ASSERT_EQ(plain.code, 0) << plain.err;
  json expected = json::parse(plain.out);
  // The list of files is the one part that rightly differs between a path, standard input and the
  // packed copy; all the rest has to be equal.
  expected.erase("files");
  // The last pair sends gzip data through standard input, where there is no file name to go by, so
  // the program has to recognise it from the data.
  for (const auto& [args, in] : std::vector<std::pair<std::string, std::string>>{
           {"--json -", kStations}, {"--json " + gz, "/dev/null"}, {"--json -", gz}}) {
    const Ran r = runReport(args, in);
    ASSERT_EQ(r.code, 0) << args << r.err;
    json got = json::parse(r.out);
    got.erase("files");
    EXPECT_EQ(got, expected) << args;
  }
  EXPECT_EQ(expected["totals"]["units"], 72);
}

// Keeping 700 bytes leaves the gzip stream without its end. That is not a failure of the run: the
// code is 0, the records before the cut are used, and the loss is told on standard error.
TEST(Program, ACutGzipFileIsReadUpToTheCut) {
  TempDir dir;
  const std::string gz = dir.path() + "/cut.jsonl.gz";
  ASSERT_EQ(std::system(("gzip -c " + kStations + " | head -c 700 >" + gz).c_str()), 0);
  const Ran r = runReport("--json " + gz);
  ASSERT_EQ(r.code, 0) << r.err;
  const json j = json::parse(r.out);
  EXPECT_GT(j["lines"]["used"].get<int>(), 0);
  EXPECT_LT(j["lines"]["used"].get<int>(), 72);
  // The line cut short, and the end that cannot be read.
  EXPECT_NE(r.err.find("the rest cannot be read"), std::string::npos) << r.err;
  EXPECT_GE(j["lines"]["left_out"].get<int>(), 1);
}

TEST(Program, ExitCodes) {
  TempDir dir;
  struct Case {
    std::string args;
    int code;
    const char* err;  // a part of standard error
  } cases[] = {
      {kStations, 0, ""},
      {"", 64, "no record file given"},
      {"--frobnicate " + kStations, 64, "unknown option: --frobnicate"},
      {"-x " + kStations, 64, "unknown option: -x"},
      {"--since 2027-02-31 " + kStations, 64, "--since 2027-02-31: not a date or ISO 8601 time"},
      {"--until=2027-02-29T10:00Z " + kStations, 64, "not a date or ISO 8601 time"},
      // A folder opens, but is no input.
      {kStations + " " + dir.path(), 66, ": cannot be read: is a folder"},
      {"--since yesterday " + kStations, 64, "--since yesterday: not a date or ISO 8601 time"},
      {"--tag line " + kStations, 64, "--tag line: not KEY=VALUE"},
      {"--image xyz " + kStations, 64, "--image xyz: not a hex SHA-256 prefix"},
      {kStations + " --host", 64, "--host needs a value"},
      {kStations + " --html", 64, "--html needs a value"},
      {"--json=yes " + kStations, 64, "--json takes no value"},
      {kStations + " " + dir.path() + "/missing.jsonl", 66, "missing.jsonl: cannot be read"},
      {"--html " + dir.path() + "/no/such/folder/page.html " + kStations, 73,
       "the page cannot be written"},
  };
  for (const Case& c : cases) {
    const Ran r = runReport(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
    if (c.code != 0) {
      EXPECT_EQ(r.out, "") << c.args;
    }
  }
  EXPECT_EQ(runReport("--version").out.rfind("baseloader-report ", 0), 0U);
}

TEST(Program, ThePageIsWrittenWholeAndFetchesNothing) {
  TempDir dir;
  const std::string page = dir.path() + "/yield.html";
  // The same fixture and damaged file as in the figures test: 72 + 7 = 79 lines. The date filter
  // must hold back none of the 73 good records for the line below to match.
  const Ran r = runReport("--html=" + page + " --since 2026-12-23 " + kStations + " " + kDamaged);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Load records: 2 files, 79 lines: 73 used, 6 left out"), std::string::npos)
      << r.out;
  std::ifstream in(page);
  const std::string html{std::istreambuf_iterator<char>(in), {}};
  // The page is first written under this name and then renamed, so a leftover here would mean that
  // the last step did not happen.
  EXPECT_FALSE(fs::exists(page + ".tmp"));
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0U);
  EXPECT_NE(html.find("</html>"), std::string::npos);
  // Each of these would let the page load or point to something outside itself. The search covers
  // the whole text, so a plain web address in the wording would fail it too.
  for (const char* fetched : {"<script", "src=", "href=", "url(", "@import", "http:", "https:"})
    EXPECT_EQ(html.find(fetched), std::string::npos) << fetched;
  const auto svgs = [&] {
    std::size_t n = 0;
    // Going on from one past the last match finds the next tag without counting the same one
    // twice.
    for (std::size_t at = html.find("<svg"); at != std::string::npos;
         at = html.find("<svg", at + 1))
      ++n;
    return n;
  }();
  EXPECT_EQ(svgs, 4U);
}

// A device or a pipe as FILE gets the page written into it; renaming a
// temporary file over it would put a plain file in its place.
TEST(Program, APageForAPipeIsWrittenIntoThePipe) {
  // Opening a named pipe for writing waits for a reader, so cat is started in the background
  // first. Both sides run under a limit of 20 seconds, so a program that never opens the pipe
  // cannot hang the tests.
  TempDir dir;
  const std::string fifo = dir.path() + "/page.fifo";
  const std::string copy = dir.path() + "/read.html";
  ASSERT_EQ(std::system(("mkfifo " + fifo).c_str()), 0);
  // The reader in the background; the report's own status is the command's.
  const std::string cmd = "timeout 20 cat " + fifo + " >" + copy + " & timeout 20 " +
                          std::string(REPORT_PATH) + " --html " + fifo + " " + kStations +
                          " >/dev/null; code=$?; wait; exit $code";
  // In the command, the report's code is saved before wait, which would otherwise replace it with
  // its own. The wait is needed so that cat has finished and the copy is whole before it is read
  // below.
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_FALSE(fs::exists(fifo + ".tmp"));
  std::ifstream in(copy);
  const std::string html{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0U);
  EXPECT_NE(html.find("</html>"), std::string::npos);
}

TEST(Program, AByteOrderMarkIsPassedOver) {
  TempDir dir;
  const std::string two =
      record("st", "COM3", kShift, 100) + "\r\n" + record("st", "COM4", kShift, 100) + "\r\n";
  const std::string path = dir.file("bom.jsonl", "\xEF\xBB\xBF" + two);
  const std::string gz = dir.path() + "/bom.jsonl.gz";
  ASSERT_EQ(std::system(("gzip -c " + path + " >" + gz).c_str()), 0);
  for (const auto& [args, in] : std::vector<std::pair<std::string, std::string>>{
           {"--json " + path, "/dev/null"}, {"--json -", path}, {"--json " + gz, "/dev/null"}}) {
    const Ran r = runReport(args, in);
    ASSERT_EQ(r.code, 0) << args << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["lines"]["used"], 2) << args << r.err;
    EXPECT_EQ(j["lines"]["left_out"], 0) << args << r.err;
  }
  // Only at the start of a file: elsewhere it is what the line holds.
  const Ran r = runReport("--json " + dir.file("mid.jsonl", two + "\xEF\xBB\xBF" + two));
  EXPECT_EQ(json::parse(r.out)["lines"]["left_out"], 1) << r.err;
}

// The page replacing its own input: refused, by any name the input goes by,
// before anything is read or written.
TEST(Program, APageThatIsAnInputIsRefused) {
  TempDir dir;
  const std::string records = dir.file("r.jsonl", record("st", "COM3", kShift, 100) + "\n");
  ASSERT_EQ(std::system(("ln -s r.jsonl " + dir.path() + "/link.jsonl && ln " + records + " " +
                         dir.path() + "/hard.jsonl && mkdir " + dir.path() + "/sub")
                            .c_str()),
            0);
  const std::string& d = dir.path();
  struct Case {
    std::string args, stdinFile;
  } cases[] = {
      {"--html " + records + " " + records, "/dev/null"},
      {"--html=" + d + "/./r.jsonl " + records, "/dev/null"},
      {"--html " + d + "/sub/../r.jsonl " + records, "/dev/null"},
      {"--html " + d + "/link.jsonl " + records, "/dev/null"},
      {"--html " + records + " " + d + "/link.jsonl", "/dev/null"},
      {"--html " + d + "/hard.jsonl " + records, "/dev/null"},
      {"--html " + records + " -", records},
      {"--json --html " + records + " " + kStations + " " + records, "/dev/null"},
  };
  for (const Case& c : cases) {
    const Ran r = runReport(c.args, c.stdinFile);
    EXPECT_EQ(r.code, 64) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find("the page would replace it"), std::string::npos) << r.err;
    std::ifstream in(records);
    const std::string now{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(now, record("st", "COM3", kShift, 100) + "\n") << c.args;
    EXPECT_FALSE(fs::exists(records + ".tmp")) << c.args;
  }
  // A page beside its input, or a copy of it, is no input.
  ASSERT_EQ(std::system(("cp " + records + " " + d + "/copy.jsonl").c_str()), 0);
  EXPECT_EQ(runReport("--html " + d + "/copy.jsonl " + records).code, 0);
  EXPECT_EQ(runReport("--html " + d + "/new.html " + records).code, 0);
}

TEST(Program, ControlCharactersOfARecordNeverReachTheTerminalRaw) {
  TempDir dir;
  const std::string path =
      dir.file("ctl.jsonl", record("st\x1b]0;owned\x07", "COM3\r", kShift, 100, "refused", 0, 10,
                                   {{"ack_text",
                                     "Bad\x1b[2J\x7f\xc2\x9b"
                                     "31m"}}) +
                                "\n");
  for (const char* form : {"", "--json "}) {
    const Ran r = runReport(form + path);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char raw : {'\x1b', '\r', '\x07', '\x7f'})
      EXPECT_EQ(r.out.find(raw), std::string::npos) << form << int(raw) << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << form << r.out;
    if (*form == '\0') {
      EXPECT_NE(r.out.find("st\\x1B]0;owned\\x07"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Bad\\x1B[2J\\x7F\\xC2\\x9B31m"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("COM3\\x0D"), std::string::npos) << r.out;
    }
  }
  // Text outside the controls stays as it is, UTF-8 included.
  EXPECT_EQ(yield::visible("Lö-日本 \t|"), "Lö-日本 \\x09|");
}

TEST(Forms, NoFixedBufferCutsALine) {
  const std::string reason(3000, 'r');
  EXPECT_EQ(yield::format("<%s>", reason.c_str()), "<" + reason + ">");
  yield::Summary s;
  s.drift.push_back(
      {std::string(700, 'h'), "COM3", yield::DriftRow::Rule::LoadTime, 5000, 1000, 50});
  const std::string text = yield::driftText(s.drift.front());
  EXPECT_NE(text.find("last 50 units"), std::string::npos) << text;
}

// The three programs word a usage error alike.
TEST(Program, EveryProgramWordsAUsageErrorAlike) {
  for (const char* program : {REPORT_PATH, LOADER_PATH, SIM_PATH}) {
    const std::string name = fs::path(program).filename().string();
    for (const char* option : {"--frobnicate", "--frob=1"}) {
      TempDir dir;
      const std::string cmd =
          std::string(program) + " " + option + " </dev/null >/dev/null 2>" + dir.path() + "/err";
      const int status = std::system(cmd.c_str());
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 64) << name;
      std::ifstream in(dir.path() + "/err");
      const std::string err{std::istreambuf_iterator<char>(in), {}};
      EXPECT_EQ(err, std::string(name)
                         .append(": unknown option: ")
                         .append(option)
                         .append("\nTry '" + name + " --help'.\n"));
    }
  }
}

TEST(Program, ByNeedsAKey) {
  const Ran r = runReport("--by= " + kStations);
  EXPECT_EQ(r.code, 64);
  EXPECT_NE(r.err.find("--by needs a tag key, or product"), std::string::npos) << r.err;
  const Ran ok = runReport("--json --by lot --by lot " + kStations);
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(json::parse(ok.out)["by"].size(), 1U);
}

}  // namespace
