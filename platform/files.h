// Files: the image written whole, and record files appended to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/handle.h"

namespace platform {

// Up to `most` bytes from the start of the regular file at `path` (UTF-8, as
// typed: on Windows too), for a small file read whole; `text` holds one byte
// more when the file has more. False, with the reason in `error`, when it
// cannot be opened or is no regular file: a folder, a FIFO or a device is
// refused at once, never waited on.
bool readFileStart(const std::string& path, std::size_t most, std::string& text,
                   std::string& error);

class Files {
 public:
  virtual ~Files() = default;

  // Creates a file for binary writing only if no file of that name exists
  // (one step, so two processes never both get it); nullptr with errno set
  // (EEXIST when the name is taken) otherwise.
  virtual std::FILE* createNewFile(const std::string& name) = 0;
  // Forces a written file's bytes to the disk.
  virtual bool syncFile(std::FILE* file) = 0;
  // Replaces `to` by `from` in one step, so a reader sees the old file or the new one.
  virtual bool replaceFile(const std::string& from, const std::string& to) = 0;

  // A file opened for appending, shared with other processes: each append is
  // one write at the end of the file, so records never mix. kInvalidHandle,
  // with the reason, when it cannot be opened or is no file (a device, a
  // FIFO no program reads); it is never waited on. An append that does not
  // fit leaves no part of itself behind, and says why.
  virtual Handle openAppendFile(const std::string& path, std::string& error) = 0;
  virtual bool appendToFile(Handle file, const std::string& bytes, std::string& error) = 0;
  virtual void closeAppendFile(Handle file) = 0;
  // Whether `path` still names the file open as `file`: false once it was
  // removed, or renamed and another file given its name (a log rotated),
  // so that the next append goes to the file that has the name now. A pipe
  // is always still named. Cheap: one look at the name, nothing opened that
  // could wait.
  virtual bool namesAppendFile(const std::string& path, Handle file) = 0;
  // An append that follows the file's last line (the records' chain). Under
  // the lock that every appender takes, waited for up to `waitMs` and never
  // done without it, `compose` is given the file's last line as it stands
  // (without its line feed; empty for an empty file), or nullptr for a pipe,
  // which has none to read, and gives the bytes to append, or false with the
  // reason. Otherwise as appendToFile.
  using Compose =
      std::function<bool(const std::string* lastLine, std::string& bytes, std::string& error)>;
  virtual bool appendAfterLastLine(Handle file, std::uint32_t waitMs, const Compose& compose,
                                   std::string& error) = 0;
  // An append for a writer that must not wait on a pipe's reader: waits at
  // most `ms` for room and returns the bytes written, 0 when no room came,
  // -1 (with the reason) when it cannot be written. A file takes it whole,
  // as appendToFile does.
  virtual long appendWithin(Handle file, const std::string& bytes, std::uint32_t /*ms*/,
                            std::string& error) {
    return appendToFile(file, bytes, error) ? static_cast<long>(bytes.size()) : -1;
  }
  // Whether openAppendFile would take `path`, with the reason when not, and
  // nothing left behind: a file that is there is opened and closed again
  // (nothing written), one that is not is never made; its folder is asked.
  virtual bool checkAppendFile(const std::string& path, std::string& error) = 0;

  // This machine's name, for records.
  virtual std::string hostName() = 0;
};

}  // namespace platform
