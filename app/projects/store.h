#pragma once
// The project store: one JSON object of the page per project, in the file
// "{id}.json" of the folder "projects" in the application data folder. The
// store keeps nothing in memory; every call reads the disk afresh. A project
// file is only ever replaced whole, through a temporary of the writer's own.
// Thread-safe, and safe for several processes on one data folder: writes take
// turns through the folder's ".lock".

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace app {

// The largest compact JSON text a project may have, in bytes.
inline constexpr size_t project_max_bytes = 16 * 1024 * 1024;

// A project's id: 1 to 48 ASCII letters, digits or hyphens.
bool valid_project_id(std::string_view id);

// The projects folder, created (with its parents) when missing. The error is
// the path resolver's text or the system's text alone.
common::Result<std::filesystem::path> projects_folder();

// "{folder}/{id}.json"; an invalid id is "that isn't a project" and touches no disk.
common::Result<std::filesystem::path> project_file_path(const std::string& id);

// The saved project object; none for every failure (bad id, missing,
// unreadable or damaged file, a value that is not an object). Only a regular
// file of at most project_max_bytes is read.
std::optional<nlohmann::json> read_project(const std::string& id);

// Page commands. Errors are the exact texts the page sees.
common::Result<nlohmann::json> qf_project_list();                // every readable project, largest "saved" first
nlohmann::json qf_project_get(const std::string& id);             // the object or null
common::Result<nlohmann::json> qf_project_set(const std::string& id, const nlohmann::json& value);  // null
common::Result<nlohmann::json> qf_project_delete(const std::string& id);                           // null

}  // namespace app
