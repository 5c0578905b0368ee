#pragma once
// The scripts the window puts into every page of its top frame. Pure text
// builders; thread-safe.

#include <string>
#include <string_view>

namespace app {

// The name of the bridge's message handler and of the isolated world it lives in.
inline constexpr const char* bridge_handler_name = "qf";
inline constexpr const char* bridge_world_name = "qf-bridge";

// A double-quoted JavaScript string literal (quotes, backslashes and control characters escaped).
std::string js_string(std::string_view text);

// "window.__QF_DESKTOP = { version: "…", origin: "…", titlebar: "overlay" };"
std::string page_global_line(std::string_view version, std::string_view origin);

// The theme and splash script for a theme word, with the splash font as base64 WOFF2.
std::string theme_splash_script(std::string_view theme_word, std::string_view font_base64);

// The window's one initialisation script: the page global line, a newline, the theme and splash script.
std::string init_script(std::string_view version, std::string_view origin, std::string_view theme_word,
                        std::string_view font_base64);

// The page's API object window.__QF_BRIDGE (page world).
std::string bridge_api_script();

// The relay between the page and the message handler (isolated world).
std::string bridge_relay_script();

// A script that hands one event to the page's listeners; payload is JSON text.
std::string event_script(std::string_view name, std::string_view payload_json);

// The splash font of this build (base64 WOFF2, made at build time).
std::string_view splash_font_base64();

}  // namespace app
