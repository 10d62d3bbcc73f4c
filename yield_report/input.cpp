/*
 * Turns record files into one tally. readRecordFiles opens every input first, then takes the files
 * one after another; tallyFile runs a reading thread and a set of workers over each, and the
 * calling thread merges the chunk tallies in file order. The threads share one mutex and one
 * condition variable, which guard the queue of chunks read, the map of tallies done and the
 * counters between them. The order matters because line numbers are told only by adding up the
 * chunks before.
 */
#include "yield_report/input.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "yield_report/native.h"

namespace yield {

bool LineReader::open(const std::string& path, std::string& error) {
  // Standard input has no file name, so it goes round the device check and the UTF-8 path.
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
    // A last line without a newline ends at the chunk's end; a newline at the very end starts no
    // further line. "a\nb" gives two lines, "a\n" gives one.
    if (end == std::string::npos) end = chunk.size();
    out.emplace_back();
    ParsedLine& line = out.back();
    line.outcome = readRecordLine(std::string_view(chunk).substr(at, end - at), line.record);
    at = end + 1;
  }
}

namespace {

void tallyChunk(const std::string& chunk, const Filters& filters, ChunkTally& out) {
  // One record serves every line of the chunk, so its strings keep their buffers; it is looked at
  // only after a line came out as a Record.
  Record record;
  std::size_t at = 0;
  while (at < chunk.size()) {
    std::size_t end = chunk.find('\n', at);
    if (end == std::string::npos) end = chunk.size();
    const LineOutcome outcome =
        readRecordLine(std::string_view(chunk).substr(at, end - at), record);
    at = end + 1;
    // Blank lines take an index too, though they are not counted as read: otherwise the line
    // numbers told to the user would slip.
    const std::uint64_t index = out.lines++;
    if (outcome.kind == LineKind::Blank) continue;
    // From here each line lands in exactly one of leftOut, filtered and used, so read stays their
    // sum.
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

// One file's chunks through `threads` workers while the next are read, each
// chunk's tally handed to `take` in the file's order. At most twice as many
// chunks as workers are read and not yet taken, so that memory does not grow
// with the file, and no worker waits for the merge of another's chunk.
void tallyFile(::record::LineReader& reader, const Filters& filters, unsigned threads,
               const std::function<void(const ChunkTally&)>& take, std::string& readError) {
  // With 4 workers the window is 8: once chunk 0 to 7 are read, the reader waits until chunk 0 is
  // merged.
  const std::uint64_t window = 2 * static_cast<std::uint64_t>(threads);
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::uint64_t, std::string>> queued;
  std::map<std::uint64_t, ChunkTally> done;
  std::uint64_t read = 0;
  std::uint64_t taken = 0;
  bool readOver = false;
  std::thread reading([&] {
    // Set by the read that meets the end that cannot be read, which may
    // still hand over the lines before it.
    std::string error;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return read - taken < window; });
      }
      std::string chunk;
      // Reading happens outside the lock, so that slow input holds up neither the workers nor the
      // merge.
      const bool more = reader.next(chunk, error);
      const std::lock_guard<std::mutex> lock(mutex);
      if (!more) {
        readError = error;
        readOver = true;
      } else {
        queued.emplace_back(read++, std::move(chunk));
      }
      changed.notify_all();
      if (!more) return;
    }
  });
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned w = 0; w < threads; ++w)
    workers.emplace_back([&] {
      while (true) {
        std::pair<std::uint64_t, std::string> job;
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return !queued.empty() || readOver; });
          // An empty queue ends the worker only once reading is over; chunks still queued then are
          // worked off first.
          if (queued.empty()) return;
          job = std::move(queued.front());
          queued.pop_front();
        }
        ChunkTally tally;
        tallyChunk(job.second, filters, tally);
        job.second = std::string();
        const std::lock_guard<std::mutex> lock(mutex);
        done.emplace(job.first, std::move(tally));
        changed.notify_all();
      }
    });
  while (true) {
    ChunkTally next;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Tallies may be done out of order: with chunk 5 done and chunk 4 not, this waits for 4. It
      // also wakes when all that was read is taken, and then finds nothing and ends.
      changed.wait(lock, [&] { return done.contains(taken) || (readOver && taken == read); });
      const auto it = done.find(taken);
      if (it == done.end()) break;
      next = std::move(it->second);
      done.erase(it);
    }
    take(next);
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // Counted only after the merge, so that a chunk being merged still fills its place in the
      // window.
      ++taken;
    }
    changed.notify_all();
  }
  reading.join();
  for (std::thread& worker : workers) worker.join();
}

}  // namespace

bool readRecordFiles(const std::vector<std::string>& files, const Filters& filters,
                     unsigned threads, Tally& tally, LineCounts& counts,
                     const std::function<void(const std::string&)>& say, std::string& error) {
  std::vector<std::unique_ptr<LineReader>> readers;
  for (const std::string& path : files) {
    auto reader = std::make_unique<LineReader>();
    // Smaller than the reader's own: chunks in flight are memory, and their
    // merges as many.
    reader->setChunkBytes(kReportChunkBytes);
    std::string why;
    if (!reader->open(path, why)) {
      error = path;
      error += ": cannot be read: ";
      error += why;
      return false;
    }
    readers.push_back(std::move(reader));
  }
  // With no workers the window would be 0 and the reader would wait for ever.
  threads = std::max(1U, threads);
  std::uint64_t named = 0;
  auto name = [&](const std::string& where, const std::string& why) {
    // The count runs on over all files, and past the limit only the count goes on: 13 lines left
    // out give 10 names and "3 more lines".
    if (++named <= kLinesNamed) say(where + ": " + why);
  };
  std::vector<ChunkTally> tallies;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::string file = files[f] == "-" ? "(standard input)" : files[f];
    std::uint64_t lineNumber = 0;
    std::string readError;
    tallyFile(
        *readers[f], filters, threads,
        [&](const ChunkTally& t) {
          for (const auto& [index, why] : t.leftOut)
            name(file + ":" + std::to_string(lineNumber + index + 1), why);
          lineNumber += t.lines;
          counts.read += t.counts.read;
          counts.used += t.counts.used;
          counts.filtered += t.counts.filtered;
          counts.leftOut += t.counts.leftOut;
          tally.merge(t.tally);
        },
        readError);
    if (!readError.empty()) {
      // The unreadable rest counts as one line read and left out, whatever its length; what came
      // before it stays in the tally.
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
