#include "platform/paths.h"

#include <glib.h>

#include <cstdlib>

#include "common/replace_file.h"
#include "common/text.h"

namespace platform {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::filesystem::path xdg_or(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    auto home = home_folder();
    return home ? *home / fallback : std::filesystem::path();
}

}  // namespace

common::Result<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::filesystem::path(home);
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
    if (!home) return home;
    return *home / "Downloads";
}

common::Result<std::filesystem::path> utf8_path_to(const std::filesystem::path& target, const std::string& link_name) {
    if (common::is_utf8(target.native())) return target;
    std::filesystem::path folder = TRY(app_data_folder());
    if (!common::is_utf8(folder.native()))
        return common::fail("only UTF-8 paths are read, and neither " + common::lossy_utf8(target.native()) +
                            " nor the data folder " + common::lossy_utf8(folder.native()) + " is one");
    std::filesystem::path link = folder / link_name;
    std::error_code ec;
    if (std::filesystem::read_symlink(link, ec) == target) return link;
    std::filesystem::create_directories(folder, ec);
    if (ec) return common::fail(common::os_error_text(ec.value()));
    TRY(common::replace_link(link, target, made_records_folder()));
    return link;
}

}  // namespace platform
