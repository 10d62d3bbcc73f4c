// The chain verifier (baseloader-report --verify). Input: the first byte's
// low bit picks the form. 0: the rest is a record file as it is; every break
// names a line of it, in order, and the file counts as whole exactly when a
// plain recount (its own parse of each line's end) finds every line from the
// first chained one naming the line before it and the last line ended.
// 1: the next byte is how many records (1 + byte mod 32) a file chained as
// the loader chains it holds; then pairs (edit, argument) change it: a line
// removed, copied, swapped with the next, moved to the end, a byte changed,
// a line feed put in or taken out, the end cut. With the head of the file as
// written, it is whole exactly when the edits left its bytes as they were.
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "record/chain.h"
#include "yield_report/verify.h"

namespace {

std::vector<std::string> split(const std::string& text, bool& cut) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  cut = false;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(at));
      cut = true;
      break;
    }
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

std::vector<yield::ChainBreak> verify(const std::string& text, const std::string& head,
                                      std::size_t& count) {
  bool cut = false;
  const std::vector<std::string> lines = split(text, cut);
  yield::ChainChecker checker;
  for (const std::string& line : lines) checker.line(line);
  count = lines.size();
  std::vector<yield::ChainBreak> breaks = checker.finish(cut, head);
  std::uint64_t last = 0;
  for (const yield::ChainBreak& b : breaks) {
    CHECK_PROP(b.line <= count && b.line >= last && !b.what.empty(), b.what);
    last = b.line;
  }
  return breaks;
}

// The recount: what `prev` a line holds, read with a pattern, not the
// verifier's own reading of its end.
bool wholeByRecount(const std::string& text) {
  static const std::regex tail(
      R"re([\s\S]*,"prev":"([0-9a-f]{64})"(,"sig":"[A-Za-z0-9+/=]{88}")?\}$)re");
  bool cut = false;
  const std::vector<std::string> lines = split(text, cut);
  if (cut) return false;
  bool chained = false;
  std::string before = chain::lineHash("");
  for (const std::string& line : lines) {
    std::smatch m;
    const bool has = std::regex_match(line, m, tail);
    if (has) {
      chained = true;
      if (m[1].str() != before) return false;
    } else if (chained) {
      return false;
    }
    before = chain::lineHash(line);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  Script script(data, size);
  const bool edits = (script.next() & 1) != 0;
  std::size_t count = 0;
  if (!edits) {
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto breaks = verify(text, {}, count);
    CHECK_PROP(breaks.empty() == wholeByRecount(text), text);
    return 0;
  }
  const int records = 1 + script.next() % 32;
  std::vector<std::string> lines;
  for (int n = 1; n <= records; ++n) {
    std::string line, error;
    const std::string body = R"({"schema":1,"host":"h","unit":)" + std::to_string(n) + "}";
    CHECK_PROP(chain::chained(body, chain::lineHash(lines.empty() ? "" : lines.back()), nullptr,
                              line, error),
               error);
    lines.push_back(line);
  }
  const std::string head = chain::lineHash(lines.back());
  std::string original;
  for (const std::string& line : lines) original += line + "\n";
  std::string text = original;
  while (!script.done()) {
    const std::uint8_t edit = script.next() % 8;
    const std::uint16_t arg = script.next16();
    bool cut = false;
    lines = split(text, cut);
    if (lines.empty()) break;
    const std::size_t k = arg % lines.size();
    switch (edit) {
      case 0:
        lines.erase(lines.begin() + static_cast<long>(k));
        break;
      case 1:
        lines.insert(lines.begin() + static_cast<long>(arg / 7 % (lines.size() + 1)), lines[k]);
        break;
      case 2:
        if (k + 1 < lines.size()) std::swap(lines[k], lines[k + 1]);
        break;
      case 3: {
        const std::string moved = lines[k];
        lines.erase(lines.begin() + static_cast<long>(k));
        lines.push_back(moved);
        break;
      }
      default:
        break;
    }
    if (edit <= 3) {
      text.clear();
      for (std::size_t i = 0; i < lines.size(); ++i)
        text += lines[i] + (i + 1 < lines.size() || !cut ? "\n" : "");
    } else if (!text.empty()) {
      const std::size_t at = arg % text.size();
      if (edit == 4) text[at] = static_cast<char>(text[at] ^ (1 + arg / 251 % 255));
      if (edit == 5) text.insert(at, 1, '\n');
      if (edit == 6) {
        const std::size_t nl = text.find('\n', at);
        if (nl != std::string::npos) text.erase(nl, 1);
      }
      if (edit == 7) text.resize(at);
    }
  }
  const auto breaks = verify(text, head, count);
  // Blank lines before the first record hash as the file's start does: they
  // are all the chain cannot see.
  const std::size_t first = text.find_first_not_of('\n');
  const bool same =
      text == original || (first != std::string::npos && text.substr(first) == original);
  CHECK_PROP(breaks.empty() == same, text);
  return 0;
}
