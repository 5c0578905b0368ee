#pragma once
// The program's folders on this system. Thread-safe; nothing is created here.

#include <filesystem>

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

}  // namespace platform
