// Record files read in chunks of whole lines, plain or gzip (zlib tells them
// apart by their first bytes, so any name works), and the lines of each chunk
// read into records, several chunks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "yield_report/record.h"
#include "yield_report/summary.h"

namespace yield {

inline constexpr std::size_t kChunkBytes = 1 << 20;

class LineReader {
 public:
  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // "-" is standard input. False, with the reason, when it cannot be opened.
  bool open(const std::string& path, std::string& error);
  // About kChunkBytes of whole lines (the file's last line may lack its
  // newline); a line longer than kMaxLineBytes is cut to kMaxLineBytes + 1
  // bytes, so that it is still one line, and too long. False at the end of
  // the file, or when it cannot be read on: then error says why.
  bool next(std::string& chunk, std::string& error);

 private:
  void* file_ = nullptr;  // gzFile
  std::vector<char> buffer_ = std::vector<char>(std::size_t{256} << 10);
  std::string pending_;  // the start of a line that the next chunk ends
  bool discarding_ = false;
  bool atStart_ = true;
  bool done_ = false;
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

// Reads and tallies each chunk, on up to `threads` threads; the tallies are
// merged in the file's order by the caller.
void tallyChunks(const std::vector<std::string>& chunks, unsigned threads, const Filters& filters,
                 std::vector<ChunkTally>& out);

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
