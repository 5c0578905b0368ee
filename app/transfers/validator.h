#pragma once
// Which version of a stored file an answer comes from: its ETag, else its
// Last-Modified, kept with the header it came from. The kind is never read
// from the value's text: "ETag: abc123" is an ETag although it is unquoted.
// Thread-safe (plain values).

#include <optional>
#include <string>
#include <utility>

namespace app {

class HttpExchange;

enum class ValidatorFrom {
    etag,
    last_modified,
    either,  // kept by an older note that did not say: either header may name it
};

struct Validator {
    ValidatorFrom from = ValidatorFrom::etag;
    std::string value;  // the header's bytes as received; empty: none known

    bool known() const { return !value.empty(); }
    bool operator==(const Validator&) const = default;
};

using HeaderLine = std::pair<std::string, std::string>;

// The ETag of an answer, else its Last-Modified; none known when it has neither.
Validator answer_validator(HttpExchange& exchange);

// Whether an answer comes from another version than `kept`. An answer without
// the header that `kept` came from can't tell, and counts as the same.
bool names_other_version(const Validator& kept, HttpExchange& exchange);

// The condition that keeps a piece of another version out: If-Match with a
// strong ETag (412 then), If-Range with a date (the whole new file then).
// Weak and unquoted ETags fit neither: answers are only compared.
std::optional<HeaderLine> piece_condition(const Validator& kept);

// The condition for going on from where an earlier answer broke off: If-Range
// with a strong ETag or a date; another version then comes whole from its start.
std::optional<HeaderLine> resume_condition(const Validator& kept);

}  // namespace app
