// Assembly of the merged image from the two input files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/timing.h"

inline constexpr const char* kHeaderFile = "header.mgr";
inline constexpr const char* kFooterFile = "footer.mgr";
// The temporary name of earlier versions; a leftover of it is removed.
inline constexpr const char* kImageTempFile = "r640_ext.mgr.tmp";

struct ImageResult {
  bool ok = false;
  int size = 0;       // bytes written when ok
  std::string bytes;  // the merged image itself, when ok
  std::string error;  // one line saying what and which file, when not ok
  // One line for each input that is missing, empty or a link to nothing: the
  // image is built all the same, but someone should know.
  std::vector<std::string> warnings;
};

// The merged image: the 16-bit little-endian footer offset, the header part,
// then the footer part; an empty input (or a missing one) becomes two zero bytes.
std::string mergeParts(const std::string& header, const std::string& footer);

// Reads one input whole. A missing file reads as empty; false, with a reason,
// when it exists but cannot be read whole.
bool readInput(const char* name, std::string& content, std::string& error);

// `name` in `folder` (empty: the current folder, the name alone).
std::string inFolder(const std::string& folder, const char* name);

// A new file "r640_ext.mgr.XXXXXXXX.tmp" in `folder` (empty: the current
// one), created exclusively under a name no other run holds; nullptr with
// errno on failure.
std::FILE* createTempImage(platform::Files& os, std::string& name,
                           const std::string& folder = std::string());

// Builds the merged image in the current folder and replaces the image file
// with it in one step, so no partial image is ever left behind.
ImageResult assembleImage(platform::Files& os);
// The same in `folder` (a product's): its inputs read and its image written
// there; the messages name the files with their folder.
ImageResult assembleImageIn(platform::Files& os, const std::string& folder);

// Whether `hex` is a SHA-256 as --expect-sha256 takes it: 64 hex digits, in
// either case.
bool validSha256(const std::string& hex);
// The line said when the image's hash `actual` is not the approved
// `expected` (both hex; their case does not matter), or empty when it is.
std::string unapprovedImage(const std::string& actual, const std::string& expected);

// The merged image as read back for a load: up to one byte more than the
// loader sends, so that a longer file is seen, not cut.
struct ImageForLoad {
  std::string bytes;
  const std::string* shared = nullptr;  // instead of `bytes`: one image that every port is sent
  int openError = 0;                    // errno when it would not open
  bool readFailed = false;              // it opened but could not be read
  const std::string& data() const { return shared != nullptr ? *shared : bytes; }
};
// `os` gives the pauses while another loader replaces the file.
ImageForLoad readImageForLoad(platform::Time& os);

class LoaderLink;
// Reads "r640_ext.mgr" and sends it through the link, or ends the load with
// the reason it cannot be had.
std::int32_t loadBase(LoaderLink& link, std::uint8_t& ack, const char* progressLabel);
