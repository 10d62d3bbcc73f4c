/*
 * Builds the image to be loaded from two input files in the current folder and writes it to disk,
 * reporting success or a message in ImageResult. assembleImage reads both parts with readInput,
 * joins them with mergeParts, refuses an oversized result, then writes a temporary file and swaps
 * it into place. The finished bytes are also returned in memory, so callers can use them without
 * reading the file again.
 */
#include "app/image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "serial/loader_link.h"

namespace fs = std::filesystem;

// The image starts with the footer's position in it, low byte first, then header and footer. A
// 300-byte header puts the footer at 302, stored as 2E 01. An empty part counts as two zero bytes,
// so two empty parts give the six bytes 04 00 00 00 00 00. Two bytes are enough for the offset
// because assembleImage refuses larger images.
std::string mergeParts(const std::string& header, const std::string& footer) {
  const std::string zeros(2, '\0');
  const std::string& h = header.empty() ? zeros : header;
  const std::string& f = footer.empty() ? zeros : footer;
  const std::size_t offset = h.size() + 2;
  std::string merged;
  merged.reserve(offset + f.size());
  merged.push_back(static_cast<char>(offset & 0xFF));
  merged.push_back(static_cast<char>((offset >> 8) & 0xFF));
  merged += h;
  merged += f;
  return merged;
}

bool readInput(const char* name, std::string& content, std::string& error) {
  content.clear();
  std::error_code ec;
  const fs::file_status st = fs::status(name, ec);
  // A missing file is not an error: it leaves `content` empty, and mergeParts fills in the zeros.
  // This is tested before `ec`, which may also be set for a missing file.
  if (st.type() == fs::file_type::not_found) return true;
  if (ec) {
    error = std::string("Cannot read \"") + name + "\": " + ec.message();
    return false;
  }
  // Checked before opening, since fopen on a named pipe could wait for a writer.
  if (st.type() != fs::file_type::regular) {
    error = std::string("Cannot read \"") + name + "\": it is not a regular file";
    return false;
  }
  std::FILE* file = std::fopen(name, "rb");
  if (file == nullptr) {
    error = std::string("Cannot read \"") + name + "\": " + std::strerror(errno);
    return false;
  }
  char chunk[8192];
  std::size_t n;
  // Bounded: anything past what the loader could send is refused anyway.
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0 &&
         content.size() <= static_cast<std::size_t>(LoaderLink::kMaxImageBytes))
    content.append(chunk, n);
  // The error flag has to be read before fclose, after which the stream may not be used.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = std::string("Cannot read \"") + name + "\" whole: a read error";
    content.clear();
    return false;
  }
  std::error_code sizeError;
  // The size check catches a file that grew or shrank during the read. It is skipped once the
  // content is past the limit: the loop then stopped early on purpose, and assembleImage refuses
  // the image by size.
  const auto expected = fs::file_size(name, sizeError);
  if (content.size() <= static_cast<std::size_t>(LoaderLink::kMaxImageBytes) &&
      (sizeError || expected != content.size())) {
    error = std::string("Cannot read \"") + name + "\" whole: it changed while being read";
    content.clear();
    return false;
  }
  return true;
}

ImageResult assembleImage(platform::Platform& os) {
  ImageResult result;
  std::string header;
  std::string footer;
  if (!readInput(kHeaderFile, header, result.error) ||
      !readInput(kFooterFile, footer, result.error))
    return result;

  const std::string merged = mergeParts(header, footer);
  if (merged.size() > static_cast<std::size_t>(LoaderLink::kMaxImageBytes)) {
    // The sizes are asked of the file system because readInput stops early on a big file, so the
    // strings' lengths could understate it.
    std::error_code ec;
    const auto h = fs::exists(kHeaderFile, ec) ? fs::file_size(kHeaderFile, ec) : 0;
    const auto f = fs::exists(kFooterFile, ec) ? fs::file_size(kFooterFile, ec) : 0;
    result.error = "The merged image would be more than 32000 bytes (\"" +
                   std::string(kHeaderFile) + "\" " + std::to_string(h) + " bytes, \"" +
                   kFooterFile + "\" " + std::to_string(f) + " bytes); nothing was sent";
    return result;
  }

  // A leftover from an interrupted run may be read-only; it is ours to drop.
  std::remove(kImageTempFile);
  std::FILE* out = std::fopen(kImageTempFile, "wb");
  if (out == nullptr) {
    result.error = std::string("Cannot write \"") + kImageTempFile + "\": " + std::strerror(errno);
    return result;
  }
  bool written = std::fwrite(merged.data(), 1, merged.size(), out) == merged.size();
  // The call stands before `written`, so the sync, like the fclose below, runs even after a failed
  // write; the other order would skip it and leave the file open.
  written = os.syncFile(out) && written;
  written = std::fclose(out) == 0 && written;
  if (!written) {
    std::remove(kImageTempFile);
    result.error = std::string("Cannot write \"") + LoaderLink::kImageFile +
                   "\" whole (is the disk full?); nothing was sent";
    return result;
  }
  // The real image file is touched only here, once the temporary one is complete, so an earlier
  // failure leaves the previous image as it was.
  if (!os.replaceFile(kImageTempFile, LoaderLink::kImageFile)) {
    std::remove(kImageTempFile);
    result.error = std::string("Cannot replace \"") + LoaderLink::kImageFile +
                   "\" (is it a folder, or read-only?); nothing was sent";
    return result;
  }
  result.ok = true;
  result.size = static_cast<int>(merged.size());
  result.bytes = merged;
  return result;
}
