// A station's products: which one a scanned serial picks by the products'
// serial_pattern.
#pragma once

#include <cstddef>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "station/commands.h"

namespace station {

// The product a serial picks: its index in the products, or why none when no
// product's pattern, or more than one, matches the whole serial ("matches no
// product's serial_pattern"; the caller names the serial before it).
struct ProductPick {
  std::optional<std::size_t> product;
  std::string refusal;
};

class ProductPicker {
 public:
  // Each product's name and serial_pattern, as the station file has them;
  // one without a pattern (empty) is never picked by a serial. The patterns
  // must be valid.
  explicit ProductPicker(const std::vector<std::pair<std::string, std::string>>& products);
  ProductPick pick(const std::string& serial) const;
  // Whether some product has a pattern.
  bool picks() const { return !patterns_.empty(); }

 private:
  struct Pattern {
    std::size_t index;
    std::string name;
    std::regex regex;
  };
  std::vector<Pattern> patterns_;
};

}  // namespace station
