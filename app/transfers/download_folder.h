#pragma once
// The download folder and the page's relative paths below it. Thread-safe.

#include <filesystem>
#include <string>

#include "common/result.h"

namespace app {

// The "downloadDir" setting when it names an existing folder, else the home
// Downloads folder, else the temporary folder. Read anew at every call.
std::filesystem::path download_folder();

// The page's relative path made safe to join below the download folder: never
// absolute, never "." or "..", never empty. Fails with "the file needs a name".
[[nodiscard]] common::Result<std::filesystem::path> sanitize_relative_path(const std::string& rel);

// qf_download_root: the folder as a JSON string.
std::string qf_download_root();

}  // namespace app
