#pragma once
// What the system hands the program from outside: links of its own scheme
// "quillfen" (the hosts "auth" and "t" lead to pages of the site in the main
// window) and files opened with it (sent to the page at once as
// "qf-open-files" and kept until the page takes them with qf_take_opened).

#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/web_url.h"

namespace app {

// The site address of the first link that has one, or none. Thread-safe.
std::optional<std::string> deep_link_target(const std::vector<WebUrl>& links, const std::string& site_origin);

// The same for link texts; texts that do not parse are skipped. Thread-safe.
std::optional<std::string> deep_link_target(const std::vector<std::string>& links, const std::string& site_origin);

// A "file" URL with an empty or "localhost" host as a local path, its
// segments percent-decoded (invalid UTF-8 written as U+FFFD). Thread-safe.
std::optional<std::string> url_to_file_path(const std::string& url);

// Links the system delivers while the program runs: the payload is a JSON
// array of URL texts; a bad payload or a link without target does nothing.
// Otherwise the main window loads the target and comes forward. Main thread.
void on_deep_link(const std::string& payload);

// Files (and links) opened with the program, in the system's order; only
// "file" URLs count. Main thread.
void on_run_event(const std::vector<std::string>& urls);

// Takes the paths not yet taken, in order of arrival. Thread-safe.
std::vector<std::string> take_opened_files();

CommandResult take_opened_command(const CommandArgs& args);

}  // namespace app
