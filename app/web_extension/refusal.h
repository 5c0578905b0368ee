#pragma once
// What the window and its web-process extension agree on. The extension
// turns a top-frame load it refuses into a load of the run's refusal mark
// followed by the refused address, percent-encoded: WebKit has no handler
// for that scheme, so the load fails without connecting anywhere, the page
// stays, and the window learns from the failed address what was refused and
// who asked for it.

#include <string>
#include <string_view>

namespace app {

// The mark's scheme.
inline constexpr std::string_view refusal_scheme = "quillfen-refused";

// "quillfen-refused:{secret}:site:" when the site page asked, or the program
// itself with no page behind it; "...:other:" for anyone else (a document of
// another origin, or no telling). The secret is the run's own: the window
// makes it at start and hands it to the extension alone, so no page, site or
// redirect can write a mark that the window takes for the extension's.
inline std::string refusal_mark(std::string_view secret, bool by_site) {
    return std::string(refusal_scheme) + ":" + std::string(secret) + (by_site ? ":site:" : ":other:");
}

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
