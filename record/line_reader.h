// Record files read in chunks of whole lines, plain or gzip (zlib tells them
// apart by their first bytes, so any name works): for the yield report and
// for the station's --history alike.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace record {

// A longer line is no record.
inline constexpr std::size_t kMaxLineBytes = 65536;
inline constexpr std::size_t kChunkBytes = 1 << 20;

// A record file opened through zlib, plain or gzip ("-" is standard input):
// its gzFile, or nullptr with the reason.
void* openRecordInput(const std::string& path, std::string& error);

class LineReader {
 public:
  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // "-" is standard input. False, with the reason, when it cannot be opened
  // (a folder is "is a folder").
  bool open(const std::string& path, std::string& error);
#ifdef _WIN32
  // A name as Windows' wide calls take it.
  bool openPath(const std::filesystem::path& path, std::string& error);
#endif
  // About kChunkBytes of whole lines (the file's last line may lack its
  // newline); a line longer than kMaxLineBytes is cut to kMaxLineBytes + 1
  // bytes, so that it is still one line, and too long. False at the end of
  // the file, or when it cannot be read on: then error says why.
  bool next(std::string& chunk, std::string& error);
  // The size next() aims at, kChunkBytes unless set.
  void setChunkBytes(std::size_t bytes) { chunkBytes_ = bytes; }

 private:
  void* file_ = nullptr;  // gzFile
  std::vector<char> buffer_ = std::vector<char>(std::size_t{256} << 10);
  std::string pending_;  // the start of a line that the next chunk ends
  bool discarding_ = false;
  bool atStart_ = true;
  bool done_ = false;
  std::size_t chunkBytes_ = kChunkBytes;
};

}  // namespace record
