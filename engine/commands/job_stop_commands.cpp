/*
 * Passes the page's stop commands on to the registries of running jobs: proxies are keyed by
 * project and clip index, previews by the page's key and transcriptions by path. It also deletes
 * one finished quick preview, and each command answers with its helper's boolean as JSON.
 */
#include "engine/commands/job_stop_commands.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/commands/preview_commands.h"
#include "engine/job_stops.h"

namespace app {
namespace fs = std::filesystem;
namespace {

// Compares as text first, then component by component.
bool same_folder(const fs::path& a, const fs::path& b) {
    // Identical spellings match at once; otherwise the two paths are walked element by element, so
    // equal components still count as the same folder.
    return a.native() == b.native() || std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

bool qf_proxy_stop(const std::string& project, uint64_t n) {
    return engine::proxy_jobs().stop(engine::proxy_job_key(project, n));
}

bool qf_preview_stop(const std::string& key) { return engine::preview_jobs().stop(key); }

bool qf_transcribe_stop(const std::string& path) { return engine::transcribe_stops().stop(path); }

bool qf_preview_drop(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;  // the system would cut it short
    auto folder = send_proxies_dir();
    if (!folder) return false;
    std::error_code error;
    // Both sides are resolved before the parent test, so a symbolic link or ".." cannot pass off a
    // file from elsewhere; a missing file or a failed resolve answers false.
    fs::path resolved_folder = fs::canonical(*folder, error);
    if (error) return false;
    fs::path file = fs::canonical(path, error);
    if (error) return false;
    if (!file.has_parent_path() || !same_folder(file.parent_path(), resolved_folder)) return false;
    if (file.extension().native() != ".mp4") return false;
    // Files only: a folder named like a preview stays.
    if (!fs::is_regular_file(fs::symlink_status(file, error))) return false;
    return fs::remove(file, error) && !error;
}

CommandResult proxy_stop_command(const CommandArgs& args) {
    return Reply::json(qf_proxy_stop(args.text("project"), args.unsigned64("n")));
}

CommandResult preview_stop_command(const CommandArgs& args) { return Reply::json(qf_preview_stop(args.text("key"))); }

CommandResult transcribe_stop_command(const CommandArgs& args) {
    return Reply::json(qf_transcribe_stop(args.text("path")));
}

CommandResult preview_drop_command(const CommandArgs& args) { return Reply::json(qf_preview_drop(args.text("path"))); }

}  // namespace app
