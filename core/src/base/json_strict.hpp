// The strict parser's reasons: which key an object named twice, and where.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace kavrin::json {

// parse_strict, telling why it failed: for a key named twice, "duplicate field `{key}`" and the keys
// leading to the object that holds it (outermost first; arrays add none).
struct StrictParse {
  std::optional<Json> value;
  std::string error;
  std::vector<std::string> duplicate_path;
};
StrictParse parse_strict_detailed(std::string_view text);

}  // namespace kavrin::json
