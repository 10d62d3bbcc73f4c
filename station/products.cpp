/*
 * Compiles each product's non-empty pattern once, at construction, then tries a serial against all
 * of them, so that a serial matching two patterns is refused by name instead of going to the first
 * product.
 */
#include "station/products.h"

#include <cctype>

namespace station {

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
  // With two or more matches this still holds the first one's index; a refusal must carry none.
  pick.product.reset();
  pick.refusal = matches == 0 ? std::string("matches no product's serial_pattern")
                              : "matches the serial_pattern of " + std::to_string(matches) +
                                    " products (" + names + "): it picks none";
  return pick;
}

}  // namespace station
