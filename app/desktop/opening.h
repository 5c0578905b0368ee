#pragma once
// The page's ways to reach outside the web view: a link in the browser or
// mail program, a folder of the download area, a file shown in the file
// manager, and which paths are files. Each checks its argument before it
// starts anything. The commands run on any thread and launch on the main
// thread (the launchers are GTK's).

#include <string>
#include <vector>

#include "app/commands.h"
#include "common/result.h"

namespace app {

// The URL qf_open would hand to the system: https, or a mail link to exactly
// the support address, normalised. Thread-safe.
[[nodiscard]] common::Result<std::string> outside_link(const std::string& url, const std::string& support_address);

// The folder qf_show would open for a relative path of the download area. Thread-safe.
[[nodiscard]] common::Result<std::string> shown_folder(const std::string& rel);

// qf_exists: true for each path that is an existing regular file (links followed). Thread-safe.
std::string exists_reply(const std::vector<std::string>& paths);

CommandResult open_command(const CommandArgs& args);
CommandResult show_command(const CommandArgs& args);
CommandResult exists_command(const CommandArgs& args);
CommandResult reveal_command(const CommandArgs& args);

}  // namespace app
