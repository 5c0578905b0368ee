/*
 * Turns URLs handed over by the system into actions. Links of the own scheme map, by the first
 * link that yields an address, to a site page that the main window loads. "file" URLs become local
 * paths, queued in opened_files and sent to the page, which drains the queue through
 * take_opened_command. The two event handlers assert the main thread.
 */
#include "app/desktop/deep_links.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/events.h"
#include "app/window.h"
#include "common/text.h"
#include "config/deployment.h"
#include "platform/main_thread.h"

namespace app {
namespace {

// A "t" link's token is the first 16 ASCII letters and digits of its path, with other characters
// skipped: a path "/ab-cd" gives "<origin>/t/abcd".
constexpr size_t token_length = 16;

std::mutex opened_mutex;
std::vector<std::string> opened_files;  // guarded by opened_mutex

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<std::string> target_of(const WebUrl& link, const std::string& site_origin) {
    if (link.scheme != "quillfen" || !link.host) return std::nullopt;
    std::string target;
    if (*link.host == "t") {
        std::string token;
        for (char c : link.path) {
            if (token.size() == token_length) break;
            if (ascii_alnum(c)) token += c;
        }
        if (token.empty()) return std::nullopt;
        target = site_origin + "/t/" + token;
    } else if (*link.host == "auth") {
        target = site_origin + "/gear-list-app-prototype.html";
    } else {
        return std::nullopt;
    }
    // The built address is parsed again so that the link's own query and fragment can be carried
    // onto it.
    auto parsed = parse_url(target);
    if (!parsed) return std::nullopt;
    parsed->query = link.query;
    parsed->fragment = link.fragment;
    return parsed->text();
}

}  // namespace

std::optional<std::string> deep_link_target(const std::vector<WebUrl>& links, const std::string& site_origin) {
    for (const WebUrl& link : links)
        if (auto target = target_of(link, site_origin)) return target;
    return std::nullopt;
}

std::optional<std::string> deep_link_target(const std::vector<std::string>& links, const std::string& site_origin) {
    std::vector<WebUrl> parsed;
    for (const std::string& text : links)
        if (auto url = parse_url(text)) parsed.push_back(*std::move(url));
    return deep_link_target(parsed, site_origin);
}

std::optional<std::string> url_to_file_path(const std::string& text) {
    auto url = parse_url(text);
    // Only a "file" URL whose host is present and empty passes. Its path is percent-decoded and
    // made valid UTF-8.
    if (!url || url->scheme != "file" || !url->host || !url->host->empty()) return std::nullopt;
    return common::lossy_utf8(percent_decode(url->path));
}

void on_deep_link(const std::string& payload) {
    platform::assert_main_thread("on_deep_link");
    // Parsed without exceptions: bad JSON becomes a discarded value, which is not an array, so the
    // event is ignored.
    nlohmann::json list = nlohmann::json::parse(payload, nullptr, false);
    if (!list.is_array()) return;
    std::vector<WebUrl> links;
    for (const auto& item : list) {
        if (!item.is_string()) return;
        auto url = parse_url(item.get<std::string>());
        if (!url) return;  // one bad member spoils the whole event
        links.push_back(*std::move(url));
    }
    auto target = deep_link_target(links, config::deployment().site_origin);
    if (!target || !main_window()) return;
    navigate_main(*target);
    show_main_window();
}

void on_run_event(const std::vector<std::string>& urls) {
    platform::assert_main_thread("on_run_event");
    std::vector<std::string> paths;
    for (const std::string& url : urls)
        if (auto path = url_to_file_path(url)) paths.push_back(*std::move(path));
    if (paths.empty()) return;  // links of our scheme are on_deep_link's
    {
        std::lock_guard lock(opened_mutex);
        // Queued before the event is sent, so a page that misses "qf-open-files" can still take
        // the paths later.
        opened_files.insert(opened_files.end(), paths.begin(), paths.end());
    }
    show_main_window();
    emit_event("qf-open-files", nlohmann::json(paths));
}

std::vector<std::string> take_opened_files() {
    std::lock_guard lock(opened_mutex);
    // The queue is left empty, so each path is handed out once.
    return std::exchange(opened_files, {});
}

CommandResult take_opened_command(const CommandArgs&) { return Reply::json(nlohmann::json(take_opened_files())); }

}  // namespace app
