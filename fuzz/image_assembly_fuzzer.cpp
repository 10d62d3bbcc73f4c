// Assembly of the merged image from fuzzer-chosen inputs in a scratch folder:
// missing, empty, folders, any content, sizes around the 32000-byte limit, an
// old image, a leftover temporary file, the image name taken by a folder.
// The image is exactly prefix, header part, footer part, or there is one line
// saying what went wrong, the old image is left whole and (in whole runs)
// nothing is sent.
//
// Input: a flags byte, the two sizes (16 bits each), then content bytes.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "app/driver.h"
#include "app/run_steps.h"
#include "fuzz/fuzz_support.h"
#include "load/image.h"
#include "load/loader_link.h"
#include "platform/simulated/simulated_platform.h"
#include "ui/output.h"

namespace fs = std::filesystem;

namespace {

// A temporary image under a run's own unique name, left in the folder.
bool uniqueTemporaryLeft() {
  std::error_code ec;
  return std::ranges::any_of(fs::directory_iterator(".", ec), [](const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    return name.rfind("r640_ext.mgr.", 0) == 0 && name != kImageTempFile;
  });
}

constexpr std::size_t kLimit = 32000;
const std::string kOldImage = "an old image that must survive";

enum class Input : std::uint8_t { Missing, Empty, Content, Folder };

std::string readFile(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const char* name, const std::string& content) {
  std::ofstream(name, std::ios::binary).write(content.data(), static_cast<long>(content.size()));
}

void place(const char* name, Input kind, const std::string& content) {
  switch (kind) {
    case Input::Missing:
      break;
    case Input::Empty:
      writeFile(name, "");
      break;
    case Input::Content:
      writeFile(name, content);
      break;
    case Input::Folder:
      fs::create_directory(name);
      break;
  }
}

// Sizes either anywhere up to past the limit, or (high bit set) close to
// whatever makes the total reach it.
std::size_t pickSize(std::uint16_t raw, std::size_t room) {
  if ((raw & 0x8000) == 0) return raw % 33000;
  const auto offset = static_cast<std::int8_t>(raw & 0xFF);
  const long size = static_cast<long>(room) + offset;
  return size < 1 ? 1 : static_cast<std::size_t>(size);
}

std::string content(Script& script, std::size_t size) {
  std::string seed;
  for (int i = 0; i < 32 && !script.done(); ++i) seed.push_back(static_cast<char>(script.next()));
  if (seed.empty()) seed = "x";
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>(seed[i % seed.size()] + static_cast<char>(i / seed.size()));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  enterScratchFolder("baseloader-fuzz-image");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const char* name : {kHeaderFile, kFooterFile, LoaderLink::kImageFile, kImageTempFile})
    fs::remove_all(name);

  Script script(data, size);
  const std::uint8_t flags = script.next();
  const auto headerKind = static_cast<Input>(flags & 3);
  const auto footerKind = static_cast<Input>((flags >> 2) & 3);
  const bool leftoverTemp = (flags & 0x10) != 0;
  const bool imageIsFolder = (flags & 0x20) != 0;
  const bool wholeRun = (flags & 0x40) != 0;
  const bool oldImage = (flags & 0x80) != 0 && !imageIsFolder;

  const std::size_t headerSize = pickSize(script.next16(), kLimit - 4);
  const std::size_t headerPart = headerKind == Input::Content && headerSize > 0 ? headerSize : 2;
  const std::size_t footerSize = pickSize(script.next16(), kLimit - 2 - headerPart);
  const std::string header = headerKind == Input::Content ? content(script, headerSize) : "";
  const std::string footer = footerKind == Input::Content ? content(script, footerSize) : "";

  place(kHeaderFile, headerKind, header);
  place(kFooterFile, footerKind, footer);
  if (leftoverTemp) writeFile(kImageTempFile, "a partial image from an interrupted run");
  if (imageIsFolder) fs::create_directory(LoaderLink::kImageFile);
  if (oldImage) writeFile(LoaderLink::kImageFile, kOldImage);

  // What the image must be, built from the rules alone.
  const std::string zeros(2, '\0');
  const std::string& h = header.empty() ? zeros : header;
  const std::string& f = footer.empty() ? zeros : footer;
  std::string expected;
  expected.push_back(static_cast<char>((h.size() + 2) & 0xFF));
  expected.push_back(static_cast<char>(((h.size() + 2) >> 8) & 0xFF));
  expected += h;
  expected += f;
  CHECK_PROP(mergeParts(header, footer) == expected, "mergeParts");

  const bool inputProblem = headerKind == Input::Folder || footerKind == Input::Folder;
  const bool tooLarge = expected.size() > kLimit;
  const bool mustFail = inputProblem || tooLarge || imageIsFolder;

  bool ok = false;
  std::string error;
  platform::SimulatedPlatform os;
  platform::BlockDevice device;
  if (wholeRun) {
    os.attach(&device);
    std::string out;
    ui::CapturedOutput output(out, error);
    const char* argv[] = {"baseloader", "--fast", "--no-wait"};
    const int exitCode = runLoader(os, output, 3, const_cast<char**>(argv));
    ok = exitCode == kExitLoaded;
    if (ok) {
      std::string received;
      for (const Bytes& b : device.blocks) received.append(b.begin(), b.end());
      CHECK_PROP(received.substr(0, expected.size()) == expected, "the image sent");
      CHECK_PROP(device.requests.size() == (expected.size() + 63) / 64, "one request a block");
    } else {
      CHECK_PROP(exitCode == kExitImageProblem, std::to_string(exitCode));
      CHECK_PROP(device.requests.empty() && os.opened.empty(), "a port was used");
      CHECK_PROP(out == "Done... Press any key\n", out);
      // An empty or missing input's warning comes first, one line each.
      while (error.rfind("Warning: \"", 0) == 0 && error.find('\n') != std::string::npos)
        error.erase(0, error.find('\n') + 1);
      CHECK_PROP(!error.empty() && error.back() == '\n', error);
      error.pop_back();
    }
  } else {
    const ImageResult r = assembleImage(os);
    ok = r.ok;
    error = r.error;
    if (ok) CHECK_PROP(r.size == static_cast<int>(expected.size()), std::to_string(r.size));
  }

  CHECK_PROP(ok == !mustFail, error);
  std::error_code ec;
  if (ok) {
    CHECK_PROP(readFile(LoaderLink::kImageFile) == expected, "the merged image");
    CHECK_PROP(!fs::exists(kImageTempFile, ec), "the temporary file is left");
    CHECK_PROP(!uniqueTemporaryLeft(), "a temporary file is left");
    return 0;
  }
  CHECK_PROP(!error.empty() && error.find('\n') == std::string::npos, error);
  const char* culprit = headerKind == Input::Folder   ? kHeaderFile
                        : footerKind == Input::Folder ? kFooterFile
                        : tooLarge                    ? "32000"
                                                      : LoaderLink::kImageFile;
  CHECK_PROP(error.find(culprit) != std::string::npos, error);
  if (imageIsFolder) CHECK_PROP(fs::is_directory(LoaderLink::kImageFile, ec), "the folder");
  if (oldImage) CHECK_PROP(readFile(LoaderLink::kImageFile) == kOldImage, "the old image");
  if (!oldImage && !imageIsFolder)
    CHECK_PROP(!fs::exists(LoaderLink::kImageFile, ec), "an image appeared");
  CHECK_PROP(leftoverTemp || !fs::exists(kImageTempFile, ec), "a temporary file was left");
  CHECK_PROP(!uniqueTemporaryLeft(), "a temporary file was left");
  return 0;
}
