#pragma once
// Reading JSON text that came from disk. Thread-safe.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace common {

// Nesting past this is refused rather than parsed (the parser recurses).
inline constexpr int json_max_depth = 128;

// The one JSON value of text, or none when the text is not valid UTF-8, is not
// JSON, has anything but white space after the value, or nests too deep.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

}  // namespace common
