#pragma once
// What the window and its web-process extension agree on. The extension
// turns a top-frame load it refuses into a load of one of these prefixes
// followed by the refused address, percent-encoded: WebKit has no handler
// for that scheme, so the load fails without connecting anywhere, the page
// stays, and the window learns from the failed address what was refused and
// who asked for it.

#include <string_view>

namespace app {

// The site page asked, or the program itself with no page behind it.
inline constexpr const char* refused_prefix = "quillfen-refused:";
// Anyone else: a document of another origin (a frame), or no telling.
inline constexpr const char* refused_other_prefix = "quillfen-refused-other:";

// Whether the site page asked for a top-frame load, by the request's headers,
// which WebKit writes and no page can: the referrer is an address on the site
// (site_prefix: the site origin as WebKit writes addresses on it), or WebKit
// marks the load as asked by no page at all ("Sec-Fetch-Site: none": the
// program's own loads, redirects included). A site page that sends no
// referrer counts as anyone else.
inline bool asked_by_site(std::string_view referrer, std::string_view fetch_site, std::string_view site_prefix) {
    return fetch_site == "none" || (!site_prefix.empty() && referrer.starts_with(site_prefix));
}

// The message each web process's extension sends the window once loaded.
inline constexpr const char* guard_ready_message = "quillfen-guard-ready";

}  // namespace app
