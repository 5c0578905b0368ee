#pragma once
// The media server's request: finding the head, parsing it and routing its
// path. Pure functions; the connection owns the bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace app {

// A head longer than this without its blank line closes the connection.
inline constexpr size_t max_head_bytes = 16384;

// Where the head ends, when the buffer holds its blank line: the head's
// length without it, and the bytes the head takes with it. A line may end in
// a bare LF as well as in CRLF, as RFC 9112 lets a recipient take it.
struct HeadEnd {
    size_t length = 0;
    size_t taken = 0;
};
std::optional<HeadEnd> find_head_end(std::string_view buffer);

struct MediaRequest {
    std::string method;
    std::string path;                  // the request target, as sent
    std::optional<std::string> range;  // the first Range header's value, trimmed
    // An If-Range came with it. The server gives no validator, so none can
    // match: the Range is ignored and the whole file answered.
    bool if_range = false;
    // A header line continued on the next (obsolete folding): refused with 400.
    bool folded = false;
    // A Content-Length other than 0 or a Transfer-Encoding: a body follows the head.
    bool declares_body = false;
};

// The head's bytes without the blank line; invalid UTF-8 becomes U+FFFD.
MediaRequest parse_request_head(std::string_view head);

// Decimal digits with an optional leading '+', fitting in 64 bits.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

struct NoRoute {};
struct StreamRoute {
    std::string key;
    std::string name;
};
struct ServedFileRoute {
    std::string path;  // copied out of the served files
};
struct ProjectClipRoute {
    std::string project;
    uint64_t index = 0;
};
using MediaRoute = std::variant<NoRoute, StreamRoute, ServedFileRoute, ProjectClipRoute>;

// Routes a GET or HEAD target below the token. Looks up served files.
MediaRoute route_target(std::string_view target, std::string_view token);

}  // namespace app
