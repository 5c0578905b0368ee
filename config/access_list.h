#pragma once
// The access list: for each command a page may call, the contexts (which page,
// in which window) that admit it. Built once at start, read-only afterwards,
// so any thread may read it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace config {

// The parts of a URL a pattern looks at; scheme and host lower case, the
// scheme's default port written as none.
struct UrlParts {
    std::string protocol, username, password, hostname, port, pathname, search, hash;
};

// "scheme://user:pass@host:port/path?query#fragment"; an error for anything else.
[[nodiscard]] common::Result<UrlParts> split_url(std::string_view url);

// A URL pattern in constructor-string form, compiled once: one wildcard
// matcher ("*" matches any run of characters) per URL part. An absent or
// empty search or hash, and a path that is absent, empty or "/", become "*".
class UrlPattern {
public:
    [[nodiscard]] static common::Result<UrlPattern> compile(std::string_view text);
    bool matches(const UrlParts& url) const;
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
    UrlParts m_parts;  // each part a wildcard pattern
};

struct AccessGrant {
    std::optional<UrlPattern> remote;  // none: the program's local page
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<uint64_t> scope;
};

// Who is calling: the local page, or the top frame's URL; window and web view labels.
struct Caller {
    bool local = false;
    std::string url;
    std::string window = "main";
    std::string webview = "main";
};

struct AccessList {
    std::map<std::string, std::vector<AccessGrant>> allowed;  // byte order of names
    std::map<std::string, std::vector<AccessGrant>> denied;

    // Success when admitted; else "Command {} not allowed by ACL".
    [[nodiscard]] common::Result<void> check(std::string_view command, const Caller& caller) const;
};

// The shell's own commands that the capability grants, by service.
const std::vector<std::string>& shell_commands();

// The list for a site origin and a preview-host pattern: every page command
// whose allow permission is granted and every shell command, each with the
// three grants (local page, site, preview hosts), all in the window "main".
AccessList build_access_list(const std::string& site_origin, const std::string& preview_pattern);

// The scheme and host of the program's local page.
inline constexpr std::string_view local_page_scheme = "quillfen-app";
inline constexpr std::string_view local_page_origin = "quillfen-app://localhost";

// True when the URL is on the program's local page.
bool is_local_page(std::string_view url);

}  // namespace config
