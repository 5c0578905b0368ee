#pragma once
// The program's folders on this system. Thread-safe; nothing is created here
// but the links of utf8_path_to.

#include <filesystem>
#include <string>

#include "common/result.h"

namespace platform {

inline constexpr const char* bundle_identifier = "app.quillfen.desktop";

// $XDG_DATA_HOME (else ~/.local/share) / app.quillfen.desktop
common::Result<std::filesystem::path> app_data_folder();
// app_data_folder() / "made": the records of the files the program made
// (common/made_files.h); empty when there is no data folder.
std::filesystem::path made_records_folder();
// $XDG_CACHE_HOME (else ~/.cache) / app.quillfen.desktop
common::Result<std::filesystem::path> app_cache_folder();
// The XDG download folder, else ~/Downloads.
common::Result<std::filesystem::path> home_downloads_folder();
common::Result<std::filesystem::path> home_folder();

// A UTF-8 path to target, for what takes only UTF-8 paths (GIO's desktop
// entries, WebKit's extension folder): target itself when it is UTF-8, else a
// link of that name in the application data folder, made once and replaced
// in one rename when it names another path. Fails, saying why, when the data
// folder's own path is not UTF-8 either or the link cannot be made.
common::Result<std::filesystem::path> utf8_path_to(const std::filesystem::path& target, const std::string& link_name);

}  // namespace platform
