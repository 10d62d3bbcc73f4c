// baseloader-report --verify: whether each record file's chain (`prev`, and
// with a key `sig`) is whole, and where and how it breaks when not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"

namespace yield {

struct ChainBreak {
  std::uint64_t line = 0;  // from 1; 0: the file as a whole
  std::string what;
};

// One file's lines, in order, then finish(). Lines are kept as their
// hashes only, so a file of any length costs 32 bytes a line.
class ChainChecker {
 public:
  // `key`: every record from the first signed one on must carry a signature
  // that holds; none: signatures are not looked at.
  explicit ChainChecker(const platform::crypto::EcKey* key = nullptr) : key_(key) {}
  // A line without its line feed.
  void line(std::string_view text);
  // `cut`: the file's last line had no line feed. `head`: a head kept
  // elsewhere (hex), which must be a line of the file; empty: none.
  std::vector<ChainBreak> finish(bool cut, const std::string& head = {});
  std::uint64_t lines() const { return hashes_.size(); }
  // The hash of the last line; empty for an empty file.
  std::string lastHash() const;

 private:
  struct Broken {
    std::uint64_t line;
    bool hasPrev;
    platform::crypto::Digest prev;
  };
  const platform::crypto::EcKey* key_;
  platform::crypto::Sha256 sha_;
  std::vector<platform::crypto::Digest> hashes_;
  std::vector<Broken> broken_;
  std::vector<ChainBreak> signatures_;
  bool chained_ = false;  // a line with prev was seen
  bool signed_ = false;   // a line with sig was seen
};

// Checks each file; prints one line per break to `out` as FILE:LINE: WHAT
// and one line per whole file. 0 when every file is whole, 1 when not, 66
// when a file or the key cannot be read.
int runVerify(const std::vector<std::string>& files, const std::string& head,
              const std::string& keyPath, std::string& out, std::string& error);

}  // namespace yield
