// JSON helpers: strict parsing that rejects duplicate keys and trailing text.
#pragma once

#include "runtime/error.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace tarnwick::runtime {

// Parses one JSON value; white space may follow it, nothing else. Duplicate keys in any object, invalid UTF-8 and
// syntax errors fail.
Result<nlohmann::json> parse_json_strict(std::string_view text);

}  // namespace tarnwick::runtime
