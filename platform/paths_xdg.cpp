/*
 * Works out the program's folders from the XDG variables, the home folder and GLib, and makes
 * UTF-8 symlinks to paths that are not UTF-8. Each variable counts only when it starts with '/'; a
 * missing home becomes an empty path or a failure. utf8_path_to and utf8_path_for_now pass
 * link_in_first a list of candidate folders, each already carrying its own failure;
 * remove_dangling_links later goes through the records written there.
 */
#include "platform/paths.h"

#include <glib.h>

#include <cstdlib>
#include <vector>

#include "common/made_files.h"
#include "common/replace_file.h"
#include "common/text.h"

namespace platform {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdg_or(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    auto home = home_folder();
    // An empty path means no home; the callers turn it into a failure.
    return home ? *home / fallback : std::filesystem::path();
}

}  // namespace

common::Result<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::filesystem::path(home);
    // HOME wins even when it differs from GLib's answer.
    const char* from_passwd = g_get_home_dir();
    if (from_passwd && from_passwd[0] == '/') return std::filesystem::path(from_passwd);
    return common::fail("no home folder");
}

common::Result<std::filesystem::path> app_data_folder() {
    auto base = xdg_or("XDG_DATA_HOME", ".local/share");
    if (base.empty()) return common::fail("no home folder");
    return base / bundle_identifier;
}

std::filesystem::path made_records_folder() {
    auto data = app_data_folder();
    return data ? *data / "made" : std::filesystem::path();
}

common::Result<std::filesystem::path> app_cache_folder() {
    auto base = xdg_or("XDG_CACHE_HOME", ".cache");
    if (base.empty()) return common::fail("no home folder");
    return base / bundle_identifier;
}

common::Result<std::filesystem::path> home_downloads_folder() {
    // GLib caches the user dirs; reading them is safe from any thread.
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (dir && dir[0] == '/') return std::filesystem::path(dir);
    auto home = home_folder();
    // Passes the home folder's failure on unchanged.
    if (!home) return home;
    return *home / "Downloads";
}

std::filesystem::path made_links_folder() {
    auto data = app_data_folder();
    return data ? *data / "made-links" : std::filesystem::path();
}

namespace {

// A link of that name in the first of the folders that can hold one.
common::Result<std::filesystem::path> link_in_first(const std::filesystem::path& target, const std::string& link_name,
                                                    const std::vector<common::Result<std::filesystem::path>>& folders) {
    // Already UTF-8: returned as is, and no folder is looked at.
    if (common::is_utf8(target.native())) return target;
    std::string why;
    for (const auto& folder : folders) {
        auto made = [&]() -> common::Result<std::filesystem::path> {
            // A folder that could not be found fails with the reason named() gave it, and the next
            // folder is tried.
            if (!folder) return std::unexpected(folder.error());
            if (!common::is_utf8(folder->native())) return common::fail("not a UTF-8 path either");
            std::filesystem::path link = *folder / link_name;
            std::error_code ec;
            // A link already naming this target is reused untouched; a missing link reads as an
            // error and an empty path, so it falls through to be made.
            if (std::filesystem::read_symlink(link, ec) == target) return link;
            std::filesystem::create_directories(*folder, ec);
            if (ec) return common::fail(common::os_error_text(ec.value()));
            TRY(common::replace_link(link, target, made_records_folder()));
            // Without a record the link works all the same; it then stays for good.
            if (auto record = common::MadeRecord::write(made_links_folder(), link)) record->leave();
            return link;
        }();
        if (made) return made;
        // Collects each folder's reason: a data folder D that takes no link and a cache folder C
        // that cannot be created give "D: first reason; C: second reason". An unfound folder has
        // no name to prefix.
        why += (why.empty() ? "" : "; ") + (folder ? common::lossy_utf8(folder->native()) + ": " : "") + made.error();
    }
    return common::fail("only UTF-8 paths are read, and no link to " + common::lossy_utf8(target.native()) +
                        " could be made (" + why + ")");
}

// Each folder that cannot be found says why, as the one that takes no link does.
common::Result<std::filesystem::path> named(const char* name, common::Result<std::filesystem::path> folder) {
    if (!folder) return common::fail(name, folder.error());
    return folder;
}

}  // namespace

common::Result<std::filesystem::path> utf8_path_to(const std::filesystem::path& target, const std::string& link_name) {
    return link_in_first(target, link_name, {named("the data folder", app_data_folder())});
}

common::Result<std::filesystem::path> utf8_path_for_now(const std::filesystem::path& target,
                                                        const std::string& link_name) {
    common::Result<std::filesystem::path> runtime = common::fail("the runtime folder", "XDG_RUNTIME_DIR unset");
    // Set but empty counts as unset; set to a relative path fails with its own reason, so the
    // runtime folder is never resolved against the current folder.
    if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && value[0] == '/')
        runtime = std::filesystem::path(value) / bundle_identifier;
    else if (value && value[0])
        runtime = common::fail("the runtime folder", "XDG_RUNTIME_DIR is not an absolute path");
    return link_in_first(target, link_name,
                         {named("the data folder", app_data_folder()), named("the cache folder", app_cache_folder()),
                          runtime});
}

void remove_dangling_links() noexcept {
    std::filesystem::path records = made_links_folder();
    if (records.empty()) return;
    common::remove_made_leftovers(records, [](const std::filesystem::path& link) {
        std::error_code ec;
        // exists follows the link, so a link whose target is gone answers false.
        return std::filesystem::exists(link, ec) || ec;  // what cannot be told stays
    });
}

}  // namespace platform
