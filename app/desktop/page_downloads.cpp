/*
 * Places each download that the given view starts in the download folder, under a name that takes
 * no existing entry, and tells the page through "qf-download" events: "started" when the place is
 * chosen, "finished" at the end. install_page_downloads listens on the context, and
 * on_download_started hooks destination, failure and finish only on downloads of that view. The
 * name comes from WebKit's suggestion, else the address's last path segment, else "download".
 * end_once marks the download object, so WebKit's failure-then-finished pair reaches the page as
 * one end.
 */
#include "app/desktop/page_downloads.h"

#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "app/events.h"
#include "app/transfers/download_folder.h"
#include "app/web_url.h"
#include "common/text.h"
#include "platform/main_thread.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// The last plain component, as a path's file name reads: none for "/", "." and "..".
std::optional<std::string> last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes go first but one character is kept, so "/" gives an empty last part and
    // none, while "dir/clip.mxf/" gives "clip.mxf".
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return std::string(last);
}

bool status_readable(const fs::path& path) {
    struct stat st {};
    // lstat rather than stat: a dangling symbolic link still counts as taken, so no download is
    // written through it.
    return ::lstat(path.c_str(), &st) == 0;
}

// Set by end_once on the WebKitDownload object once its end has been reported.
const char* const ended_key = "qf-download-ended";

std::string address_of(WebKitDownload* download) {
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    return uri ? uri : "";
}

std::optional<fs::path> destination_of(WebKitDownload* download) {
    const char* uri = webkit_download_get_destination(download);
    if (!uri) return std::nullopt;
    gchar* file = g_filename_from_uri(uri, nullptr, nullptr);
    // A destination that is not a file URI is reported as the URI text itself.
    std::optional<fs::path> path = file ? std::optional<fs::path>(file) : std::optional<fs::path>(uri);
    g_free(file);
    return path;
}

void emit_quietly(const nlohmann::json& payload) {
    try {
        emit_event("qf-download", payload);
    } catch (...) {
        // a lost event never stops a download
    }
}

// Returning TRUE ends the signal's handling here, with the destination set below or, after a
// failure, none.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    // On a failure the web view's own choice stands.
    platform::run_guarded("a page download's place", [&] {
        std::string address = address_of(download);
        fs::path folder = download_folder();
        std::error_code ec;
        // g_filename_to_uri refuses a relative path, so the folder is made absolute when it can
        // be; if the URI still fails, no destination is set.
        fs::path absolute = fs::absolute(folder, ec);
        if (!ec) folder = absolute;
        fs::path chosen = free_download_path(folder, download_file_name(suggested ? suggested : "", address));
        emit_quietly(download_started_payload(folder, chosen, address));
        webkit_download_set_allow_overwrite(download, FALSE);  // a file that appeared meanwhile fails the download
        gchar* uri = g_filename_to_uri(chosen.c_str(), nullptr, nullptr);
        if (uri) webkit_download_set_destination(download, uri);
        g_free(uri);
    });
    return TRUE;
}

// WebKit reports a failure and then "finished": the page hears one end.
void end_once(WebKitDownload* download, bool ok) {
    if (g_object_get_data(G_OBJECT(download), ended_key)) return;
    g_object_set_data(G_OBJECT(download), ended_key, GINT_TO_POINTER(1));
    platform::run_guarded("a page download's end", [&] {
        emit_quietly(download_finished_payload(ok, destination_of(download), address_of(download)));
    });
}

void on_failed(WebKitDownload* download, GError*, gpointer) { end_once(download, false); }
void on_finished(WebKitDownload* download, gpointer) { end_once(download, true); }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer view) {
    // The context reports downloads of all its views; those of other views are left alone.
    if (webkit_download_get_web_view(download) != static_cast<WebKitWebView*>(view)) return;
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

std::string download_file_name(std::string_view proposed, std::string_view address) {
    std::optional<std::string> name = last_component(common::lossy_utf8(proposed));
    if (!name) {
        auto url = parse_url(address);
        if (url && url->path.starts_with("/")) {
            std::string segment = url->path.substr(url->path.rfind('/') + 1);
            if (!segment.empty()) name = segment;
        }
    }
    std::string cleaned = name.value_or("download");
    // Separators that could leave the folder or upset the file system become underscores: "a:b"
    // turns into "a_b".
    std::replace_if(cleaned.begin(), cleaned.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; }, '_');
    return cleaned;
}

fs::path free_download_path(const fs::path& folder, const std::string& name) {
    size_t dot = name.rfind('.');
    // A dot at the start, as in ".profile", does not split, so the whole name is the stem.
    bool split = dot != std::string::npos && dot != 0;
    std::string stem = split ? name.substr(0, dot) : name;
    std::string ending = split ? name.substr(dot) : "";
    fs::path candidate = folder / name;
    // Example: with "clip.mxf" taken the candidates are "clip 2.mxf", "clip 3.mxf" and so on,
    // until one has no entry at all.
    for (uint64_t n = 2; status_readable(candidate); ++n)
        candidate = folder / (stem + " " + std::to_string(n) + ending);
    return candidate;
}

nlohmann::json download_started_payload(const fs::path& folder, const fs::path& chosen, const std::string& address) {
    // Only the last components go to the page: the folder's name and the file's name, each null
    // when there is none.
    auto folder_name = last_component(folder.string());
    auto name = last_component(chosen.string());
    return {{"folder", folder_name ? nlohmann::json(common::lossy_utf8(*folder_name)) : nlohmann::json()},
            {"name", name ? nlohmann::json(common::lossy_utf8(*name)) : nlohmann::json()},
            {"phase", "started"},
            {"url", address}};
}

nlohmann::json download_finished_payload(bool ok, const std::optional<fs::path>& path, const std::string& address) {
    // The path is null when WebKit reported no destination.
    return {{"ok", ok},
            {"path", path ? nlohmann::json(common::lossy_utf8(path->string())) : nlohmann::json()},
            {"phase", "finished"},
            {"url", address}};
}

void install_page_downloads(WebKitWebContext* context, WebKitWebView* view) {
    platform::assert_main_thread("install_page_downloads");
    // The view is the handler's user data, compared by pointer with each download's view.
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), view);
}

}  // namespace app
