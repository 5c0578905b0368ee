#include "app/projects/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/file_lock.h"
#include "common/json_text.h"
#include "common/read_file.h"
#include "common/replace_file.h"
#include "common/text.h"
#include "platform/paths.h"

namespace app {
namespace {

// The project object in a file, or none when it cannot be read as one. Only a
// regular file is read, and never more than a project may hold when written:
// a pipe or a link to a device at the name must not hang or flood the caller.
std::optional<nlohmann::json> read_object(const std::filesystem::path& path) {
    auto bytes = common::read_regular_file(path, project_max_bytes);
    if (!bytes || !*bytes) return std::nullopt;
    auto value = common::parse_json_text(**bytes);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// The text after the last ".", none when there is no "." or only a leading one.
std::string_view extension_of(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

double saved_key(const nlohmann::json& project) {
    auto it = project.find("saved");
    if (it == project.end() || !it->is_number()) return 0;
    return it->get<double>();
}

std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool valid_project_id(std::string_view id) {
    if (id.empty() || id.size() > 48) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

common::Result<std::filesystem::path> projects_folder() {
    std::filesystem::path folder = TRY(platform::app_data_folder()) / "projects";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return common::fail(common::os_error_text(ec.value()));
    return folder;
}

common::Result<std::filesystem::path> project_file_path(const std::string& id) {
    if (!valid_project_id(id)) return common::fail("that isn't a project");
    return TRY(projects_folder()) / (id + ".json");
}

std::optional<nlohmann::json> read_project(const std::string& id) {
    auto path = project_file_path(id);
    if (!path) return std::nullopt;
    return read_object(*path);
}

common::Result<nlohmann::json> qf_project_list() {
    std::filesystem::path folder = TRY(projects_folder());
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return common::fail(common::os_error_text(errno));
    std::vector<nlohmann::json> projects;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (extension_of(name) != "json") continue;  // also leftover "*.tmp" temporaries and ".lock"
        if (auto project = read_object(folder / name)) projects.push_back(std::move(*project));
    }
    ::closedir(dir);
    // Stable: equal stamps keep the folder's listing order.
    std::stable_sort(projects.begin(), projects.end(), [](const auto& p, const auto& q) {
        return saved_key(q) < saved_key(p);
    });
    nlohmann::json list = nlohmann::json::array();
    for (auto& project : projects) list.push_back(std::move(project));
    return list;
}

nlohmann::json qf_project_get(const std::string& id) {
    auto project = read_project(id);
    return project ? std::move(*project) : nlohmann::json(nullptr);
}

common::Result<nlohmann::json> qf_project_set(const std::string& id, const nlohmann::json& value) {
    if (!value.is_object()) return common::fail("a project is an object");
    std::filesystem::path path = TRY(project_file_path(id));
    std::string text = compact(value);
    if (text.size() > project_max_bytes) return common::fail("that project is too large to save");
    // Writes take turns, this process's threads and other processes of the
    // program alike: each take of the lock opens the file anew.
    common::FileLock folder_lock = TRY(common::FileLock::acquire(path.parent_path() / ".lock"));
    TRY(common::replace_file(path, text, platform::made_records_folder()));
    return nlohmann::json(nullptr);
}

common::Result<nlohmann::json> qf_project_delete(const std::string& id) {
    std::filesystem::path path = TRY(project_file_path(id));
    // Not between another writer's temporary and its rename, which would bring the project back.
    common::FileLock folder_lock = TRY(common::FileLock::acquire(path.parent_path() / ".lock"));
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return nlohmann::json(nullptr);  // absent
    if (::unlink(path.c_str()) != 0) return common::fail(common::os_error_text(errno));
    return nlohmann::json(nullptr);
}

}  // namespace app
