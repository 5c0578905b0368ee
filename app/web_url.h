#pragma once
// Absolute URLs as the page and the system hand them over, parsed and
// re-serialised the way the WHATWG URL Standard does for the cases the
// program meets: scheme and special hosts in lower case, IPv4 hosts in any of
// their spellings (127.1, 0x7f000001, 0177.0.0.1) written dotted and IPv6
// hosts written short, international domains through UTS #46 with the
// standard's flags, the scheme's default port dropped, an empty special
// path written as "/", unsafe characters percent-encoded. Relative references
// are refused. Thread-safe.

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
// "invalid port number", "invalid domain character", "invalid international domain name",
// "invalid IPv4 address", "invalid IPv6 address".
[[nodiscard]] common::Result<WebUrl> parse_url(std::string_view text);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<uint16_t> default_port(std::string_view scheme);

// True for a serialised host that names this machine whatever resolves names:
// "localhost" and its sub-domains, 127.0.0.0/8, 0.0.0.0 (which Linux connects
// to the loopback), [::1], [::] and the IPv4-mapped and IPv4-compatible forms
// of those ([::ffff:127.0.0.1], [::127.0.0.1]).
bool loopback_host(std::string_view host);

// Percent-decodes a text ("%41" -> "A"); malformed escapes stay as written.
std::string percent_decode(std::string_view text);

}  // namespace app
