// Record files read in chunks of whole lines (record/line_reader, plain or
// gzip), and the lines of each chunk read into records, several chunks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "record/line_reader.h"
#include "yield_report/record.h"
#include "yield_report/summary.h"

namespace yield {

inline constexpr std::size_t kChunkBytes = ::record::kChunkBytes;
inline constexpr std::size_t kReportChunkBytes = std::size_t{512} << 10;
using ::record::openRecordInput;

// The record reader, with the report's rules for its inputs' names: a name
// Windows takes for a device is refused, and on Windows a name is UTF-8.
class LineReader : public ::record::LineReader {
 public:
  bool open(const std::string& path, std::string& error);
};

struct ParsedLine {
  LineOutcome outcome;
  Record record;
};

// Every line of the chunk, in order; the last line counts even without a
// newline.
void parseChunk(const std::string& chunk, std::vector<ParsedLine>& out);

// What one chunk's lines came to: its records that pass the filters
// tallied, and its lines left out, by their index in the chunk.
struct ChunkTally {
  Tally tally;
  LineCounts counts;
  std::uint64_t lines = 0;
  std::vector<std::pair<std::uint64_t, std::string>> leftOut;
};

inline constexpr std::uint64_t kLinesNamed = 10;

// Reads every file into the tally, the records that pass the filters, on up
// to `threads` threads. Lines that are not records are counted, and the first
// kLinesNamed of them named through `say` as FILE:LINE: why, then how many
// more. False, with error set, when a file cannot be opened; then nothing is
// read, so that a mistyped name never gives a report that lacks a station.
bool readRecordFiles(const std::vector<std::string>& files, const Filters& filters,
                     unsigned threads, Tally& tally, LineCounts& counts,
                     const std::function<void(const std::string&)>& say, std::string& error);

}  // namespace yield
