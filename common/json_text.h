#pragma once
// Reading JSON text from outside (files on disk, the page): well-formed UTF-8,
// one value, bounded nesting; and writing compact JSON text. Thread-safe.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

// Nesting past this is refused rather than parsed (the parser recurses).
inline constexpr int json_max_depth = 128;

// The one JSON value of text, or why not: not valid UTF-8, not JSON, anything
// but white space after the value, or nesting too deep.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text);

// The same, without the cause.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

// Compact JSON text; invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_json(const nlohmann::json& value);

}  // namespace common
