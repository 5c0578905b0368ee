/*
 * Reads an answer's version headers and turns a kept validator into comparisons and request
 * conditions. The kind stored with a value, not the value's text, chooses between If-Match and
 * If-Range, and ETags compare without a W/ prefix.
 */
#include "app/transfers/validator.h"

#include <string_view>

#include "app/transfers/http_client.h"

namespace app {
namespace {

const char* header_name(ValidatorFrom from) { return from == ValidatorFrom::etag ? "etag" : "last-modified"; }

std::optional<std::string> present(HttpExchange& exchange, const char* name) {
    auto value = exchange.header(name);
    // An empty header counts as absent, so it neither names a version nor becomes one.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

bool is_strong_etag(std::string_view value) {
    return value.size() >= 2 && value.front() == '"' && value.back() == '"';
}

// ETags compare weakly: "W/" does not make another version.
std::string_view opaque_tag(std::string_view etag) { return etag.starts_with("W/") ? etag.substr(2) : etag; }

}  // namespace

Validator answer_validator(HttpExchange& exchange) {
    for (ValidatorFrom from : {ValidatorFrom::etag, ValidatorFrom::last_modified}) {
        // ETag first: an answer with both headers keeps its ETag.
        if (auto value = present(exchange, header_name(from))) return {from, std::move(*value)};
    }
    return {};
}

bool names_other_version(const Validator& kept, HttpExchange& exchange) {
    if (!kept.known()) return false;
    auto etag = present(exchange, "etag");
    auto modified = present(exchange, "last-modified");
    switch (kept.from) {
        case ValidatorFrom::etag: return etag && opaque_tag(*etag) != opaque_tag(kept.value);
        case ValidatorFrom::last_modified: return modified && *modified != kept.value;
        case ValidatorFrom::either:
            if (!etag && !modified) return false;
            // For either kind, the answer is another version only when no present header matches:
            // a kept "v1" matches an answer with the ETag W/"v1" or with an equal date.
            return !(etag && opaque_tag(*etag) == opaque_tag(kept.value)) && !(modified && *modified == kept.value);
    }
    return false;
}

std::optional<HeaderLine> piece_condition(const Validator& kept) {
    if (!kept.known()) return std::nullopt;
    if (kept.from == ValidatorFrom::last_modified) return HeaderLine("If-Range", kept.value);
    // A weak ETag like W/"v1" starts with W, not a quote, so it gets no condition.
    if (kept.from == ValidatorFrom::etag && is_strong_etag(kept.value)) return HeaderLine("If-Match", kept.value);
    return std::nullopt;
}

// The validators a storage compares byte for byte are those of the pieces.
std::optional<HeaderLine> resume_condition(const Validator& kept) {
    auto condition = piece_condition(kept);
    if (condition) condition->first = "If-Range";
    return condition;
}

}  // namespace app
