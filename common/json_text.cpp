/*
 * Checks UTF-8 and nesting depth before nlohmann's parser sees the text, and turns its exceptions
 * into a failed Result.
 */
#include "common/json_text.h"

#include "common/text.h"

namespace common {
namespace {

// Counts brackets outside strings, skipping escaped characters so "\"[" never counts. "[[1]]"
// reaches depth 2, and a 129th opening returns true at once.
bool too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > json_max_depth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) {
    if (!is_utf8(text)) return fail("the text is not valid UTF-8");
    if (too_deep(text)) return fail("nesting deeper than 128 levels");
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return std::nullopt;
    return *std::move(value);
}

std::string dump_json(const nlohmann::json& value) {
    // Indent -1 gives compact text, and false keeps non-ASCII as UTF-8; replace puts U+FFFD for
    // bad UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace common
