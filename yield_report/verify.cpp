/*
 * Checks that each record names, in its prev, the SHA-256 of the line before it, and works out
 * from the mismatches what happened to the file. readLines feeds a ChainChecker line by line;
 * line() stores the hash and notes breaks, and finish(), called after the last line, looks the
 * broken prevs up among all hashes to tell changed, inserted and reordered lines apart. runVerify
 * loads the optional key, uses a new checker for each file, so no chain runs across files, and
 * turns the breaks into text and an exit code.
 */
#include "yield_report/verify.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "record/chain.h"
#include "yield_report/input.h"

namespace yield {

namespace {

using platform::crypto::Digest;

// A digest's bytes are already evenly spread, so its first ones serve as the hash value.
struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

std::string range(std::uint64_t from, std::uint64_t to) {
  return from == to ? "line " + std::to_string(from)
                    : "lines " + std::to_string(from) + "-" + std::to_string(to);
}

// The hash of zero bytes stands for the line before the first: a chain that begins with the file
// has it as its first prev.
const Digest& emptyLine() {
  static const Digest empty = [] {
    Digest d{};
    platform::crypto::sha256(nullptr, 0, d);
    return d;
  }();
  return empty;
}

}  // namespace

// The hash covers the raw bytes of the line, prev and sig included, so even a changed space breaks
// the link from the next line.
void ChainChecker::line(std::string_view text) {
  Digest own{};
  sha_.hash(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), own);
  const std::uint64_t number = hashes_.size() + 1;
  const Digest& before = hashes_.empty() ? emptyLine() : hashes_.back();
  const chain::Tail tail = chain::tailOf(text);
  Digest prev{};
  const bool hasPrev = tail.hasPrev && chain::digestOf(tail.prev, prev);
  if (hasPrev) {
    chained_ = true;
    // The wrong prev is kept because finish() needs it to find the line that this one really
    // followed.
    if (prev != before) broken_.push_back({number, true, prev});
  } else if (chained_) {
    broken_.push_back({number, false, {}});
  }
  // A line without a readable prev is not checked for a signature here. A bad signature still sets
  // signed_, so unsigned records after it are told as well.
  if (key_ != nullptr && hasPrev) {
    if (tail.hasSig) {
      signed_ = true;
      if (!chain::signatureHolds(tail, *key_))
        signatures_.push_back({number,
                               "its signature does not hold: the line was changed, or "
                               "signed with another key"});
    } else if (signed_) {
      signatures_.push_back({number, "not signed, after signed records"});
    }
  }
  // Pushed last: number and before above rely on hashes_ still ending at the previous line, and
  // growing the vector could leave before dangling.
  hashes_.push_back(own);
}

// Without lines this is the hash of zero bytes, not an empty text.
std::string ChainChecker::lastHash() const {
  return hashes_.empty() ? chain::hexOf(emptyLine()) : chain::hexOf(hashes_.back());
}

std::vector<ChainBreak> ChainChecker::finish(bool cut, const std::string& head) {
  std::vector<ChainBreak> out;
  const std::uint64_t n = hashes_.size();
  // A cut last line lost its end, and its prev with it: that is all it tells.
  if (cut && n > 0 && !broken_.empty() && broken_.back().line == n) broken_.pop_back();
  // Maps each hash to its line numbers, from 1, with 0 for the file's start. It is a multimap
  // because identical lines share a hash.
  std::unordered_multimap<Digest, std::uint64_t, DigestHash> where;
  // The map takes far more memory than the hashes, so it is built only when a break or a head has
  // to be looked up.
  const bool lookups = !broken_.empty() || !head.empty();
  if (lookups) {
    where.reserve(hashes_.size() + 1);
    where.emplace(emptyLine(), 0);
    for (std::uint64_t i = 0; i < n; ++i) where.emplace(hashes_[i], i + 1);
  }
  auto positions = [&](const Digest& d) {
    std::vector<std::uint64_t> found;
    auto [from, to] = where.equal_range(d);
    for (auto it = from; it != to; ++it) found.push_back(it->second);
    std::sort(found.begin(), found.end());
    return found;
  };
  auto brokenAt = [&](std::uint64_t line) -> const Broken* {
    // The binary search holds because line() adds the breaks in rising line order.
    auto it = std::lower_bound(broken_.begin(), broken_.end(), line,
                               [](const Broken& b, std::uint64_t l) { return b.line < l; });
    return it != broken_.end() && it->line == line ? &*it : nullptr;
  };
  // A line that stands where another's chain went on: moved there when it
  // still names a line of the file that is not the one before it, and is no
  // copy; inserted otherwise.
  auto moved = [&](std::uint64_t line) {
    const Broken* b = brokenAt(line);
    if (b == nullptr || !b->hasPrev) return false;
    // A hash found at more than one line is a copy, which counts as inserted rather than moved.
    if (positions(hashes_[line - 1]).size() > 1) return false;
    return !positions(b->prev).empty();
  };
  enum class Kind { Changed, Inserted, Reordered, NoPrev };
  struct Finding {
    std::uint64_t at;
    Kind kind;
    std::uint64_t from = 0, to = 0;  // the lines inserted, or the line followed
  };
  std::vector<Finding> findings;
  for (const Broken& b : broken_) {
    if (!b.hasPrev) {
      findings.push_back({b.line, Kind::NoPrev});
      continue;
    }
    const std::vector<std::uint64_t> found = positions(b.prev);
    // No line has the hash that this prev names, so the line it followed was altered or is gone.
    if (found.empty()) {
      findings.push_back({b.line, Kind::Changed});
      continue;
    }
    // The nearest line before it that it names, else the first after it.
    std::uint64_t j = found.front();
    for (const std::uint64_t p : found)
      if (p + 1 < b.line) j = p;
    // The line it names comes later in the file, so this one stands too early.
    if (j + 1 >= b.line) {
      findings.push_back({b.line, Kind::Reordered, j, j});
      continue;
    }
    bool anyMoved = false;
    for (std::uint64_t m = j + 1; m < b.line && !anyMoved; ++m) anyMoved = moved(m);
    findings.push_back({b.line, anyMoved ? Kind::Reordered : Kind::Inserted, j + 1, b.line - 1});
  }
  // Lines found inserted explain their own breaks: those are not told again.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> explained;
  for (const Finding& f : findings)
    if (f.kind == Kind::Inserted) explained.emplace_back(f.from, f.to);
  // A foreign line usually breaks the chain itself; without this it would be reported both as
  // inserted and as a change of the line before it.
  auto isExplained = [&](std::uint64_t line) {
    return std::any_of(explained.begin(), explained.end(),
                       [&](const auto& r) { return line >= r.first && line <= r.second; });
  };
  std::uint64_t reorderedUntil = 0;
  for (std::size_t k = 0; k < findings.size(); ++k) {
    const Finding& f = findings[k];
    if (isExplained(f.at)) continue;
    switch (f.kind) {
      case Kind::Changed:
        if (f.at == 1)
          out.push_back({1, "lines removed before it: it is not the file's first record"});
        else
          out.push_back({f.at - 1, "changed, or lines removed after it: line " +
                                       std::to_string(f.at) + " follows another line"});
        break;
      case Kind::Inserted:
        if (f.from == 1) {
          out.push_back({f.at, "starts a new chain: it follows an empty file, not line " +
                                   std::to_string(f.at - 1) +
                                   " (files joined, or the lines before it came from elsewhere)"});
          break;
        }
        out.push_back({f.from, (f.from == f.to ? "inserted: line "
                                               : "inserted (" + range(f.from, f.to) + "): line ") +
                                   std::to_string(f.at) + " follows " +
                                   (f.from == 1 ? std::string("the file's start")
                                                : "line " + std::to_string(f.from - 1))});
        break;
      case Kind::NoPrev:
        out.push_back({f.at,
                       "no prev after chained records: inserted, or written without the "
                       "chain"});
        break;
      case Kind::Reordered: {
        // This break already lies in a run that was reported.
        if (f.at <= reorderedUntil) break;
        // One line for a run of lines out of order.
        std::uint64_t last = f.at;
        for (std::size_t r = k + 1; r < findings.size() && findings[r].at <= last + 2 &&
                                    findings[r].kind == Kind::Reordered;
             ++r)
          last = findings[r].at;
        reorderedUntil = last;
        out.push_back({f.at, "reordered: " + range(f.at, last) + (last == f.at ? " is" : " are") +
                                 " not in the chain's order"});
        break;
      }
    }
  }
  out.insert(out.end(), signatures_.begin(), signatures_.end());
  if (cut && n > 0) out.push_back({n, "cut: the file ends inside it"});
  if (!head.empty()) {
    Digest wanted{};
    if (!chain::digestOf(head, wanted)) {
      out.push_back({0, "the head " + head + " is not a SHA-256 in hex"});
    } else if (positions(wanted).empty() || (wanted == emptyLine() && n > 0)) {
      out.push_back({0, "the head " + head +
                            " is no line of the file: records were removed from its end, or "
                            "that record was changed"});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ChainBreak& a, const ChainBreak& b) { return a.line < b.line; });
  return out;
}

namespace {

// Reads the file's lines into the checker, plain or gzip; false, with the
// reason, when it cannot be read.
bool readLines(const std::string& path, ChainChecker& checker, bool& cut, std::string& error) {
  auto* const file = static_cast<gzFile>(openRecordInput(path, error));
  if (file == nullptr) return false;
  gzbuffer(file, 1 << 20);
  std::vector<char> buffer(std::size_t{4} << 20);
  // Holds the start of a line that runs over the end of the buffer, until a later read brings its
  // line feed.
  std::string pending;
  bool ok = true;
  for (;;) {
    const int got = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (got <= 0) {
      int code = 0;
      const char* why = gzerror(file, &code);
      // A gzip file that ends too early can give 0 bytes like a normal end, so the error code is
      // checked too. The message is copied before gzclose, which frees it.
      if (got < 0 || code != Z_OK) {
        error = code == Z_ERRNO ? std::strerror(errno) : why;
        ok = false;
      }
      break;
    }
    const char* at = buffer.data();
    const char* end = at + got;
    while (at < end) {
      const char* nl = static_cast<const char*>(std::memchr(at, '\n', end - at));
      if (nl == nullptr) {
        pending.append(at, end);
        break;
      }
      if (pending.empty()) {
        checker.line(std::string_view(at, nl - at));
      } else {
        pending.append(at, nl);
        checker.line(pending);
        pending.clear();
      }
      at = nl + 1;
    }
  }
  gzclose(file);
  // Text left over means that the last line had no line feed. It is still checked as a line, so
  // that it is counted and a head can match it.
  cut = !pending.empty();
  if (cut) checker.line(pending);
  return ok;
}

}  // namespace

int runVerify(const std::vector<std::string>& files, const std::string& head,
              const std::string& keyPath, std::string& out, std::string& error) {
  // The checkers hold only a plain pointer to the key, so it has to outlive the loop over the
  // files.
  std::unique_ptr<platform::crypto::EcKey> key;
  if (!keyPath.empty()) {
    std::string pem;
    std::string why;
    std::FILE* file = std::fopen(keyPath.c_str(), "rb");
    if (file != nullptr) {
      char block[4096];
      std::size_t got = 0;
      // Reading stops at 64 KiB, which bounds the memory used when the path names some large file
      // instead of a key.
      while (pem.size() < (64 << 10) && (got = std::fread(block, 1, sizeof block, file)) > 0)
        pem.append(block, got);
      std::fclose(file);
    } else {
      why = std::strerror(errno);
    }
    if (file == nullptr || !(key = platform::crypto::publicKey(pem, why))) {
      error = keyPath + ": " + why;
      return 66;
    }
  }
  bool whole = true;
  for (const std::string& path : files) {
    ChainChecker checker(key.get());
    bool cut = false;
    std::string why;
    // An unreadable file ends the run at once; the results of the files before it stay in out.
    if (!readLines(path, checker, cut, why)) {
      error = path;
      error.append(": ").append(why);
      return 66;
    }
    // The same head is looked up in each file, so with several files each must contain that line.
    const std::vector<ChainBreak> breaks = checker.finish(cut, head);
    for (const ChainBreak& b : breaks) {
      out += path;
      if (b.line > 0) out.append(":").append(std::to_string(b.line));
      out.append(": ").append(b.what).append("\n");
    }
    if (breaks.empty()) {
      out += path;
      out.append(": whole, ").append(std::to_string(checker.lines())).append(" lines, head ");
      // The hash printed here can be given as head in a later run: it is still found after records
      // were appended, but not once this line was removed or changed.
      out.append(checker.lastHash()).append("\n");
    }
    whole = whole && breaks.empty();
  }
  return whole ? 0 : 1;
}

}  // namespace yield
