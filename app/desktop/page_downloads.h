#pragma once
// Downloads the web view itself starts (a link with "download", an attachment
// answer): they land in the download folder under a free name, never over a
// file, and the page hears "qf-download" once when one starts and once when it
// ends. The naming rules are pure and thread-safe; the handlers run on the
// main thread.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace app {

// The name from the web view's proposal (its last component), else from the
// address (the last segment of its path, as written), else "download"; "/",
// "\" and ":" become "_".
std::string download_file_name(std::string_view proposed, std::string_view address);

// The name in the folder, or else "stem 2.ending", "stem 3.ending" … : the
// first whose status cannot be read without following links (a dangling link
// is taken too).
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name);

// The "qf-download" payloads.
nlohmann::json download_started_payload(const std::filesystem::path& folder, const std::filesystem::path& chosen,
                                        const std::string& address);
nlohmann::json download_finished_payload(bool ok, const std::optional<std::filesystem::path>& path,
                                         const std::string& address);

// Handles the downloads of the view. Main thread.
void install_page_downloads(WebKitWebContext* context, WebKitWebView* view);

}  // namespace app
