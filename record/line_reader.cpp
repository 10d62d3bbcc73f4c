#include "record/line_reader.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace record {

namespace {

gzFile gz(void* file) { return static_cast<gzFile>(file); }

}  // namespace

LineReader::~LineReader() {
  if (file_ != nullptr) gzclose(gz(file_));
}

void* openRecordInput(const std::string& path, std::string& error) {
  gzFile file = nullptr;
  if (path == "-") {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    const int fd = _dup(_fileno(stdin));
#else
    const int fd = dup(0);
#endif
    file = fd < 0 ? nullptr : gzdopen(fd, "rb");
  } else {
    // A folder opens, and reads as an error: said here, like any input that
    // cannot be read.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      error = "is a folder";
      return nullptr;
    }
    file = gzopen(path.c_str(), "rb");
  }
  if (file == nullptr) error = errno != 0 ? std::strerror(errno) : "cannot be opened";
  return file;
}

bool LineReader::open(const std::string& path, std::string& error) {
  file_ = openRecordInput(path, error);
  if (file_ == nullptr) return false;
  gzbuffer(gz(file_), 256 * 1024);
  return true;
}

#ifdef _WIN32
bool LineReader::openPath(const std::filesystem::path& path, std::string& error) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = "is a folder";
    return false;
  }
  file_ = gzopen_w(path.c_str(), "rb");
  if (file_ == nullptr) {
    error = errno != 0 ? std::strerror(errno) : "cannot be opened";
    return false;
  }
  gzbuffer(gz(file_), 256 * 1024);
  return true;
}
#endif

bool LineReader::next(std::string& chunk, std::string& error) {
  chunk.clear();
  if (done_) return false;
  chunk.swap(pending_);
  char* const buffer = buffer_.data();
  while (chunk.size() < chunkBytes_) {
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

}  // namespace record
