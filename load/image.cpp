#include "load/image.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "load/loader_link.h"

namespace fs = std::filesystem;

std::string inFolder(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  if (last == '/' || last == static_cast<char>(fs::path::preferred_separator)) return folder + name;
  return folder + static_cast<char>(fs::path::preferred_separator) + name;
}

// The offset counts from the start of the image, its own two bytes included. A 300-byte header
// gives 302, or 0x012E, stored as 2E 01; two empty inputs give 04 00 and four zero bytes. Sixteen
// bits suffice for a header of up to 65533 bytes.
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
  // Tested before ec, which status() may also set for a missing file; the other order would make a
  // missing input an error. Links are followed, so one whose target is gone ends here too.
  if (st.type() == fs::file_type::not_found) return true;
  if (ec) {
    error = std::string("Cannot read \"") + name + "\": " + ec.message();
    return false;
  }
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
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = std::string("Cannot read \"") + name + "\" whole: a read error";
    content.clear();
    return false;
  }
  std::error_code sizeError;
  const auto expected = fs::file_size(name, sizeError);
  // Past the limit the loop stopped early, so the sizes would differ without any change and are
  // not compared. A 100-byte read of a file that now has 120 bytes is refused.
  if (content.size() <= static_cast<std::size_t>(LoaderLink::kMaxImageBytes) &&
      (sizeError || expected != content.size())) {
    error = std::string("Cannot read \"") + name + "\" whole: it changed while being read";
    content.clear();
    return false;
  }
  return true;
}

std::FILE* createTempImage(platform::Files& os, std::string& name, const std::string& folder) {
  // Unpredictable enough that loaders started together rarely meet; when
  // they do, the exclusive create tells and the next name is tried.
  std::random_device entropy;
  std::mt19937_64 pick(
      (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08llx.tmp",
                  static_cast<unsigned long long>(pick() & 0xFFFFFFFFu));
    name = inFolder(folder, LoaderLink::kImageFile) + suffix;
    std::FILE* file = os.createNewFile(name);
    if (file != nullptr || errno != EEXIST) return file;
  }
  return nullptr;
}

namespace {

// Why an input that reads as empty is so, naming the folder; empty for one
// that holds bytes.
std::string emptyInputWarning(const std::string& folderGiven, const char* name,
                              const std::string& content) {
  if (!content.empty()) return {};
  std::error_code ec;
  const fs::path folder =
      folderGiven.empty() ? fs::current_path(ec) : fs::absolute(folderGiven, ec).lexically_normal();
  const fs::file_type type = fs::symlink_status(inFolder(folderGiven, name), ec).type();
  const char* what = type == fs::file_type::not_found ? "is missing"
                     : type == fs::file_type::symlink ? "is a link to nothing"
                                                      : "is empty";
  return std::string("Warning: \"") + name + "\" " + what + " in " + folder.string() +
         "; it becomes two zero bytes of the image.";
}

}  // namespace

ImageResult assembleImage(platform::Files& os) { return assembleImageIn(os, std::string()); }

ImageResult assembleImageIn(platform::Files& os, const std::string& folder) {
  ImageResult result;
  const std::string headerFile = inFolder(folder, kHeaderFile);
  const std::string footerFile = inFolder(folder, kFooterFile);
  const std::string imageFile = inFolder(folder, LoaderLink::kImageFile);
  const std::string oldTemp = inFolder(folder, kImageTempFile);
  std::string header;
  std::string footer;
  if (!readInput(headerFile.c_str(), header, result.error) ||
      !readInput(footerFile.c_str(), footer, result.error))
    return result;
  for (const auto& [name, content] : {std::pair{kHeaderFile, &header}, {kFooterFile, &footer}}) {
    std::string warning = emptyInputWarning(folder, name, *content);
    if (!warning.empty()) result.warnings.push_back(std::move(warning));
  }

  const std::string merged = mergeParts(header, footer);
  if (merged.size() > static_cast<std::size_t>(LoaderLink::kMaxImageBytes)) {
    std::error_code ec;
    const auto h = fs::exists(headerFile, ec) ? fs::file_size(headerFile, ec) : 0;
    const auto f = fs::exists(footerFile, ec) ? fs::file_size(footerFile, ec) : 0;
    result.error = "The merged image would be more than 32000 bytes (\"" + headerFile + "\" " +
                   std::to_string(h) + " bytes, \"" + footerFile + "\" " + std::to_string(f) +
                   " bytes); nothing was sent";
    return result;
  }

  // The fixed name earlier versions used, left by an interrupted run; no run
  // uses it any more. Windows deletes no read-only file: make it writable first.
  std::error_code ec;
  if (fs::symlink_status(oldTemp, ec).type() == fs::file_type::regular)
    fs::permissions(oldTemp, fs::perms::owner_write, fs::perm_options::add, ec);
  std::remove(oldTemp.c_str());
  std::string temp;
  std::FILE* out = createTempImage(os, temp, folder);
  if (out == nullptr) {
    result.error = "Cannot create a temporary file for \"" + imageFile + "\" in " +
                   (folder.empty() ? std::string("this folder") : "\"" + folder + "\"") + ": " +
                   std::strerror(errno);
    return result;
  }
  bool written = std::fwrite(merged.data(), 1, merged.size(), out) == merged.size();
  written = os.syncFile(out) && written;
  written = std::fclose(out) == 0 && written;
  if (!written) {
    std::remove(temp.c_str());
    result.error = "Cannot write \"" + imageFile + "\" whole (is the disk full?); nothing was sent";
    return result;
  }
  if (!os.replaceFile(temp, imageFile)) {
    std::remove(temp.c_str());
    result.error =
        "Cannot replace \"" + imageFile + "\" (is it a folder, or read-only?); nothing was sent";
    return result;
  }
  result.ok = true;
  result.size = static_cast<int>(merged.size());
  result.bytes = merged;
  return result;
}

bool validSha256(const std::string& hex) {
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

std::string unapprovedImage(const std::string& actual, const std::string& expected) {
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  if (lower(actual) == lower(expected)) return {};
  return "The image's SHA-256 is " + lower(actual) + ", not the approved " + lower(expected) +
         "; nothing was sent";
}

ImageForLoad readImageForLoad(platform::Time& os) {
  ImageForLoad image;
  std::FILE* file = std::fopen(LoaderLink::kImageFile, "rb");
  // Another loader in this folder may be replacing the image this moment, and
  // Windows refuses the open meanwhile; that lasts milliseconds.
  for (int retry = 0; file == nullptr && errno == EACCES && retry < 100; ++retry) {
    // At 10 ms a pause, a lasting refusal is reported after about a second; a missing file gives
    // another errno and is reported at once.
    os.sleepMs(10);
    file = std::fopen(LoaderLink::kImageFile, "rb");
  }
  if (file == nullptr) {
    image.openError = errno;
    return image;
  }
  image.bytes.resize(static_cast<std::size_t>(LoaderLink::kMaxImageBytes) + 1);
  const std::size_t n = std::fread(image.bytes.data(), 1, image.bytes.size(), file);
  image.readFailed = std::ferror(file) != 0;
  std::fclose(file);
  image.bytes.resize(n);
  return image;
}

std::int32_t loadBase(LoaderLink& link, std::uint8_t& ack, const char* progressLabel) {
  // The image is read from the link's own platform, as the run reads it.
  const ImageForLoad image = readImageForLoad(link.platform());
  // Both flags come before the bytes: a file that did not open leaves them empty, and a failed
  // read may leave a part that looks like a shorter image.
  if (image.openError != 0) return link.imageMissing(image.openError, ack);
  if (image.readFailed) return link.imageUnreadable();
  return link.loadImage(reinterpret_cast<const std::uint8_t*>(image.bytes.data()),
                        image.bytes.size(), ack, progressLabel);
}
