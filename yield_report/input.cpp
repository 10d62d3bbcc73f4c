#include "yield_report/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "yield_report/native.h"

namespace yield {

bool LineReader::open(const std::string& path, std::string& error) {
  if (path == "-") return ::record::LineReader::open(path, error);
  if (const std::string device = deviceRefusal(path); !device.empty()) {
    error = device;
    return false;
  }
#ifdef _WIN32
  return openPath(pathOf(path), error);
#else
  return ::record::LineReader::open(path, error);
#endif
}

void parseChunk(const std::string& chunk, std::vector<ParsedLine>& out) {
  out.clear();
  std::size_t at = 0;
  while (at < chunk.size()) {
    std::size_t end = chunk.find('\n', at);
    if (end == std::string::npos) end = chunk.size();
    out.emplace_back();
    ParsedLine& line = out.back();
    line.outcome = readRecordLine(std::string_view(chunk).substr(at, end - at), line.record);
    at = end + 1;
  }
}

namespace {

void tallyChunk(const std::string& chunk, const Filters& filters, ChunkTally& out) {
  Record record;
  std::size_t at = 0;
  while (at < chunk.size()) {
    std::size_t end = chunk.find('\n', at);
    if (end == std::string::npos) end = chunk.size();
    const LineOutcome outcome =
        readRecordLine(std::string_view(chunk).substr(at, end - at), record);
    at = end + 1;
    const std::uint64_t index = out.lines++;
    if (outcome.kind == LineKind::Blank) continue;
    ++out.counts.read;
    if (outcome.kind != LineKind::Record) {
      ++out.counts.leftOut;
      out.leftOut.emplace_back(index, outcome.why);
    } else if (!filters.matches(record)) {
      ++out.counts.filtered;
    } else {
      ++out.counts.used;
      out.tally.add(record, filters.by);
    }
  }
}

}  // namespace

void tallyChunks(const std::vector<std::string>& chunks, unsigned threads, const Filters& filters,
                 std::vector<ChunkTally>& out) {
  out.clear();
  out.resize(chunks.size());
  const std::size_t workers = std::min<std::size_t>(std::max(1U, threads), chunks.size());
  if (workers <= 1) {
    for (std::size_t i = 0; i < chunks.size(); ++i) tallyChunk(chunks[i], filters, out[i]);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w)
    pool.emplace_back([&, w] {
      for (std::size_t i = w; i < chunks.size(); i += workers)
        tallyChunk(chunks[i], filters, out[i]);
    });
  for (std::thread& t : pool) t.join();
}

bool readRecordFiles(const std::vector<std::string>& files, const Filters& filters,
                     unsigned threads, Tally& tally, LineCounts& counts,
                     const std::function<void(const std::string&)>& say, std::string& error) {
  std::vector<std::unique_ptr<LineReader>> readers;
  for (const std::string& path : files) {
    auto reader = std::make_unique<LineReader>();
    std::string why;
    if (!reader->open(path, why)) {
      error = path;
      error += ": cannot be read: ";
      error += why;
      return false;
    }
    readers.push_back(std::move(reader));
  }
  threads = std::max(1U, threads);
  std::uint64_t named = 0;
  auto name = [&](const std::string& where, const std::string& why) {
    if (++named <= kLinesNamed) say(where + ": " + why);
  };
  std::vector<ChunkTally> tallies;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::string file = files[f] == "-" ? "(standard input)" : files[f];
    std::uint64_t lineNumber = 0;
    std::string readError;
    bool more = true;
    auto readBatch = [&](std::vector<std::string>& chunks) {
      chunks.clear();
      while (more && chunks.size() < static_cast<std::size_t>(threads)) {
        std::string chunk;
        if (!readers[f]->next(chunk, readError)) {
          more = false;
          break;
        }
        chunks.push_back(std::move(chunk));
      }
    };
    // The next batch is read while the threads read this one's lines.
    std::vector<std::string> chunks;
    std::vector<std::string> next;
    readBatch(chunks);
    while (!chunks.empty()) {
      std::thread reading([&] { readBatch(next); });
      tallyChunks(chunks, threads, filters, tallies);
      reading.join();
      chunks.swap(next);
      for (const ChunkTally& t : tallies) {
        for (const auto& [index, why] : t.leftOut)
          name(file + ":" + std::to_string(lineNumber + index + 1), why);
        lineNumber += t.lines;
        counts.read += t.counts.read;
        counts.used += t.counts.used;
        counts.filtered += t.counts.filtered;
        counts.leftOut += t.counts.leftOut;
        tally.merge(t.tally);
      }
    }
    if (!readError.empty()) {
      ++counts.read;
      ++counts.leftOut;
      name(file + ":" + std::to_string(lineNumber + 1), "the rest cannot be read: " + readError);
    }
    readers[f].reset();
  }
  if (named > kLinesNamed) {
    const std::uint64_t more = named - kLinesNamed;
    say(std::to_string(more) + " more line" + (more == 1 ? "" : "s") + " left out, not named");
  }
  return true;
}

}  // namespace yield
