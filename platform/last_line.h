// The last line of a file, read backwards from its end a block at a time,
// never the whole file: what the record chain's next record follows. Plain
// code over the system's own positioned read, the same on both systems.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr std::size_t kLastLineMost = std::size_t{64} << 20;

// `readAt(offset, data, size)` reads exactly `size` bytes at `offset` or
// fails. The line comes without its line feed (a file that ends in one);
// false, with the reason, when a read fails or the line is past 64 MB.
template <class ReadAt>
bool lastLineFrom(std::uint64_t size, ReadAt readAt, std::string& line, std::string& error) {
  line.clear();
  std::uint64_t end = size;
  char byte = 0;
  if (end > 0 && readAt(end - 1, &byte, 1) && byte == '\n') --end;
  std::string block;
  for (std::uint64_t at = end; at > 0;) {
    const std::uint64_t step = std::min<std::uint64_t>(at, 4096);
    block.resize(static_cast<std::size_t>(step));
    if (!readAt(at - step, block.data(), block.size())) {
      error = "its last line could not be read";
      return false;
    }
    at -= step;
    const std::size_t newline = block.rfind('\n');
    if (newline != std::string::npos) {
      line.insert(0, block, newline + 1, std::string::npos);
      return true;
    }
    line.insert(0, block);
    if (line.size() > kLastLineMost) {
      error = "its last line is longer than 64 MB";
      return false;
    }
  }
  return true;
}

}  // namespace platform
