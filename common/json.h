#pragma once
// Reading JSON text from outside (the page, files on disk) without surprises:
// well-formed UTF-8, one value, bounded nesting. Thread-safe.

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.h"

namespace common {

// Deeper nesting is refused before parsing, so no reader recurses without bound.
inline constexpr int max_json_depth = 128;

// One JSON value and nothing but white space around it; the error is the cause.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text);

// Compact JSON text; invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_json(const nlohmann::json& value);

}  // namespace common
