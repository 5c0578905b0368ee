#include "config/access_list.h"

#include <fnmatch.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "config/permissions.h"

namespace config {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "ftp") return "21";
    return "";
}

// "*" matches any run of characters, everything else itself.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p, ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool any_label_matches(const std::vector<std::string>& patterns, const std::string& label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        return ::fnmatch(pattern.c_str(), label.c_str(), 0) == 0;
    });
}

bool context_matches(const AccessGrant& grant, const Caller& caller, const UrlParts* url) {
    if (!grant.remote) return caller.local;
    return !caller.local && url && grant.remote->matches(*url);
}

bool grant_matches(const AccessGrant& grant, const Caller& caller, const UrlParts* url) {
    if (!context_matches(grant, caller, url)) return false;
    return any_label_matches(grant.webview_patterns, caller.webview) ||
           any_label_matches(grant.window_patterns, caller.window);
}

}  // namespace

common::Result<UrlParts> split_url(std::string_view url) {
    size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return common::fail("not an absolute URL");
    UrlParts parts;
    parts.protocol = lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        parts.hash = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (size_t query = rest.find('?'); query != std::string_view::npos) {
        parts.search = rest.substr(query + 1);
        rest = rest.substr(0, query);
    }
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    parts.pathname = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t sep = userinfo.find(':');
        parts.username = userinfo.substr(0, sep);
        if (sep != std::string_view::npos) parts.password = userinfo.substr(sep + 1);
    }
    std::string_view host = authority, port;
    size_t bracket = authority.rfind(']');
    size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return common::fail("the port is not a number");
    }
    if (host.empty()) return common::fail("no host");
    parts.hostname = lower(host);
    parts.port = port == default_port(parts.protocol) ? std::string() : std::string(port);
    return parts;
}

common::Result<UrlPattern> UrlPattern::compile(std::string_view text) {
    UrlPattern pattern;
    pattern.m_text = text;
    auto parts = split_url(text);
    if (!parts) return common::fail(fmt::format("URL pattern {}", text), parts.error());
    pattern.m_parts = *std::move(parts);
    UrlParts& p = pattern.m_parts;
    // A constructor string that names no user or password leaves them open.
    if (p.username.empty()) p.username = "*";
    if (p.password.empty()) p.password = "*";
    if (p.search.empty()) p.search = "*";
    if (p.hash.empty()) p.hash = "*";
    if (p.pathname.empty() || p.pathname == "/") p.pathname = "*";
    return pattern;
}

bool UrlPattern::matches(const UrlParts& url) const {
    const UrlParts& p = m_parts;
    return wildcard_match(p.protocol, url.protocol) && wildcard_match(p.username, url.username) &&
           wildcard_match(p.password, url.password) && wildcard_match(p.hostname, url.hostname) &&
           wildcard_match(p.port, url.port) && wildcard_match(p.pathname, url.pathname) &&
           wildcard_match(p.search, url.search) && wildcard_match(p.hash, url.hash);
}

common::Result<void> AccessList::check(std::string_view command, const Caller& caller) const {
    auto refused = [&] { return common::fail(fmt::format("Command {} not allowed by ACL", command)); };
    std::optional<UrlParts> url;
    if (!caller.local) {
        auto parts = split_url(caller.url);
        if (parts) url = *std::move(parts);
    }
    const UrlParts* parts = url ? &*url : nullptr;
    std::string name(command);
    if (auto it = denied.find(name); it != denied.end()) {
        for (const AccessGrant& grant : it->second)
            if (context_matches(grant, caller, parts)) return refused();
    }
    auto it = allowed.find(name);
    if (it == allowed.end()) return refused();
    for (const AccessGrant& grant : it->second)
        if (grant_matches(grant, caller, parts)) return {};
    return refused();
}

const std::vector<std::string>& shell_commands() {
    static const std::vector<std::string> names = {
        // application
        "app:name", "app:version", "app:identifier", "app:bundle_type", "app:shell_version",
        "app:supports_multiple_windows", "app:register_listener", "app:remove_listener",
        // dialogs: the open dialog only
        "dialog:open",
        // events
        "event:emit", "event:emit_to", "event:listen", "event:unlisten",
        // images
        "image:new", "image:from_bytes", "image:from_path", "image:rgba", "image:size",
        // menus
        "menu:new", "menu:default", "menu:append", "menu:prepend", "menu:insert", "menu:remove",
        "menu:remove_at", "menu:items", "menu:get", "menu:popup", "menu:text", "menu:set_text",
        "menu:set_icon", "menu:set_accelerator", "menu:is_checked", "menu:set_checked",
        "menu:is_enabled", "menu:set_enabled", "menu:set_as_app_menu", "menu:set_as_window_menu",
        "menu:set_as_help_menu", "menu:set_as_windows_menu",
        // paths
        "path:basename", "path:dirname", "path:extname", "path:is_absolute", "path:join",
        "path:normalize", "path:resolve", "path:resolve_directory",
        // process
        "process:exit", "process:restart",
        // resources
        "resources:close",
        // status-bar item
        "tray:new", "tray:get_by_id", "tray:remove_by_id", "tray:set_icon",
        "tray:set_icon_as_template", "tray:set_icon_with_as_template", "tray:set_menu",
        "tray:set_show_menu_on_left_click", "tray:set_title", "tray:set_tooltip",
        "tray:set_visible", "tray:set_temp_dir_path",
        // updater
        "updater:check", "updater:download", "updater:install", "updater:download_and_install",
        // web views
        "webview:get_all", "webview:position", "webview:size", "webview:toggle_devtools",
        // windows: queries
        "window:get_all", "window:available_monitors", "window:current_monitor",
        "window:primary_monitor", "window:monitor_from_point", "window:cursor_position",
        "window:inner_position", "window:outer_position", "window:inner_size",
        "window:outer_size", "window:scale_factor", "window:theme", "window:title",
        "window:activity_name", "window:scene_identifier", "window:is_always_on_top",
        "window:is_closable", "window:is_decorated", "window:is_enabled", "window:is_focused",
        "window:is_fullscreen", "window:is_maximizable", "window:is_maximized",
        "window:is_minimizable", "window:is_minimized", "window:is_resizable",
        "window:is_visible",
        // windows: actions
        "window:close", "window:hide", "window:show", "window:set_focus",
        "window:start_dragging", "window:toggle_maximize",
    };
    return names;
}

AccessList build_access_list(const std::string& site_origin, const std::string& preview_pattern) {
    auto compile = [](const std::string& text) {
        auto pattern = UrlPattern::compile(text);
        if (!pattern) {  // fixed texts: a failure is a build fault
            std::fprintf(stderr, "access list: %s\n", pattern.error().c_str());
            std::abort();
        }
        return *std::move(pattern);
    };
    std::vector<AccessGrant> grants = {
        AccessGrant{std::nullopt, {"main"}, {}, std::nullopt},
        AccessGrant{compile(site_origin + "/*"), {"main"}, {}, std::nullopt},
        AccessGrant{compile(preview_pattern), {"main"}, {}, std::nullopt},
    };
    AccessList list;
    PermissionManifest manifest = program_manifest();
    for (const std::string& id : granted_permissions()) {
        for (const std::string& command : manifest.permissions.at(id).commands_allowed)
            list.allowed[command] = grants;
    }
    for (const std::string& command : shell_commands()) list.allowed[command] = grants;
    return list;
}

bool is_local_page(std::string_view url) {
    auto parts = split_url(url);
    return parts && parts->protocol == local_page_scheme && parts->hostname == "localhost";
}

}  // namespace config
