#pragma once
// Absolute URLs as the page and the system hand them over, parsed and
// re-serialised the way the WHATWG URL Standard does for the cases the
// program meets: scheme and special hosts in lower case, the scheme's default
// port dropped, an empty special path written as "/", unsafe characters
// percent-encoded. Relative references are refused. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace app {

struct WebUrl {
    std::string scheme;                 // lower case, without ":"
    std::optional<std::string> host;    // none for opaque URLs such as mailto:
    std::optional<uint16_t> port;       // none: the scheme's default
    std::string username, password;
    std::string path;                   // "/a/b", or the opaque path ("support@x")
    std::optional<std::string> query;   // without "?"
    std::optional<std::string> fragment;  // without "#"

    bool special() const;
    // The explicit port, else the scheme's default port, else none.
    std::optional<uint16_t> effective_port() const;
    std::string text() const;  // the serialisation
};

// Fails with the parser's texts: "relative URL without a base", "empty host",
// "invalid port number", "invalid domain character", "invalid international domain name".
[[nodiscard]] common::Result<WebUrl> parse_url(std::string_view text);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<uint16_t> default_port(std::string_view scheme);

// Percent-decodes a text ("%41" -> "A"); malformed escapes stay as written.
std::string percent_decode(std::string_view text);

}  // namespace app
