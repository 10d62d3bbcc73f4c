#include "yield_report/input.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "yield_report/native.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace yield {

namespace {

gzFile gz(void* file) { return static_cast<gzFile>(file); }

}  // namespace

LineReader::~LineReader() {
  if (file_ != nullptr) gzclose(gz(file_));
}

bool LineReader::open(const std::string& path, std::string& error) {
  if (path == "-") {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    const int fd = _dup(_fileno(stdin));
#else
    const int fd = dup(0);
#endif
    file_ = fd < 0 ? nullptr : gzdopen(fd, "rb");
  } else {
    // A folder opens, and reads as an error: said here, like any input that
    // cannot be read.
    if (const std::string device = deviceRefusal(path); !device.empty()) {
      error = device;
      return false;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(pathOf(path), ec)) {
      error = "is a folder";
      return false;
    }
#ifdef _WIN32
    file_ = gzopen_w(pathOf(path).c_str(), "rb");
#else
    file_ = gzopen(path.c_str(), "rb");
#endif
  }
  if (file_ == nullptr) {
    error = errno != 0 ? std::strerror(errno) : "cannot be opened";
    return false;
  }
  gzbuffer(gz(file_), 256 * 1024);
  return true;
}

bool LineReader::next(std::string& chunk, std::string& error) {
  chunk.clear();
  if (done_) return false;
  chunk.swap(pending_);
  char* const buffer = buffer_.data();
  while (chunk.size() < kChunkBytes) {
    const int n = gzread(gz(file_), buffer, static_cast<unsigned>(buffer_.size()));
    if (n < 0) {
      int code = 0;
      const char* why = gzerror(gz(file_), &code);
      error = code == Z_ERRNO ? std::strerror(errno) : why;
      done_ = true;
      return !chunk.empty();
    }
    if (n == 0) {
      // zlib ends a gzip stream cut short as if it were whole, and says so
      // only here.
      int code = 0;
      const char* why = gzerror(gz(file_), &code);
      if (code != Z_OK) error = why;
      done_ = true;
      return !chunk.empty();
    }
    std::size_t from = 0;
    const auto size = static_cast<std::size_t>(n);
    // A byte order mark, as Windows editors save a file, is no part of the
    // first record.
    if (atStart_) {
      atStart_ = false;
      if (size >= 3 && std::memcmp(buffer, "\xEF\xBB\xBF", 3) == 0) from = 3;
    }
    if (discarding_) {
      const void* nl = std::memchr(buffer + from, '\n', size - from);
      if (nl == nullptr) continue;
      from = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer) + 1;
      discarding_ = false;
    }
    chunk.append(buffer + from, size - from);
    const std::size_t lastNewline = chunk.rfind('\n');
    const std::size_t tail = lastNewline == std::string::npos ? 0 : lastNewline + 1;
    if (chunk.size() - tail > kMaxLineBytes) {
      // Cut here, and drop the rest of that line as it comes.
      chunk.resize(tail + kMaxLineBytes + 1);
      chunk += '\n';
      discarding_ = true;
    }
  }
  const std::size_t lastNewline = chunk.rfind('\n');
  pending_.assign(chunk, lastNewline + 1, std::string::npos);
  chunk.resize(lastNewline + 1);
  return true;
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
