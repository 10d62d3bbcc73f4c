#include "station/products.h"

#include <cctype>

namespace station {

bool validSerialPattern(const std::string& pattern, std::string& why) {
  if (pattern.empty()) {
    why = "is empty";
    return false;
  }
  // The regex compiler recurses into each group: a pattern of thousands of
  // them would take the stack. A serial is 64 characters at most anyway.
  if (pattern.size() > kMaxSerialPattern) {
    why = "is longer than " + std::to_string(kMaxSerialPattern) + " characters";
    return false;
  }
  // The regex compiler reads a count ({n,m}) or a back-reference's number
  // into a long without a bound: a longer one overflows. None that long
  // means anything for a serial of 64 characters.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool afterBackslash = pattern[i] == '\\';
    if (!afterBackslash && pattern[i] != '{') continue;
    std::size_t digits = 0;
    for (std::size_t j = i + 1; j < pattern.size() && digits <= 3; ++j) {
      if (std::isdigit(static_cast<unsigned char>(pattern[j])) != 0)
        ++digits;
      else if (afterBackslash || pattern[j] != ',')
        break;
      else
        digits = 0;
    }
    if (digits > 3) {
      why = "holds a count or a back-reference of more than 3 digits";
      return false;
    }
    if (afterBackslash) ++i;  // an escaped character is no brace
  }
  try {
    const std::regex compiled(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    why = std::string("is not a regular expression: ") + e.what();
    return false;
  }
  return true;
}

ProductPicker::ProductPicker(const std::vector<std::pair<std::string, std::string>>& products) {
  for (std::size_t i = 0; i < products.size(); ++i)
    if (const auto& [name, pattern] = products[i]; !pattern.empty())
      patterns_.push_back({i, name, std::regex(pattern, std::regex::ECMAScript)});
}

ProductPick ProductPicker::pick(const std::string& serial) const {
  ProductPick pick;
  std::string names;
  int matches = 0;
  for (const Pattern& pattern : patterns_) {
    if (!std::regex_match(serial, pattern.regex)) continue;
    if (matches++ == 0) pick.product = pattern.index;
    names += (names.empty() ? "" : ", ") + pattern.name;
  }
  if (matches == 1) return pick;
  pick.product.reset();
  pick.refusal = matches == 0 ? std::string("matches no product's serial_pattern")
                              : "matches the serial_pattern of " + std::to_string(matches) +
                                    " products (" + names + "): it picks none";
  return pick;
}

}  // namespace station
