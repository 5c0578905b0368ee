#pragma once
// Handing things to the user's other programs: links, folders and files go to
// the default handler of their kind; a file is shown selected in the file
// manager. Never through a shell; every child is reaped. Main thread only.

#include <filesystem>
#include <string>

#include "common/result.h"

namespace platform {

// Opens a URI (https:, mailto:, file: of a folder) with its default handler.
// The error is the system's text, e.g. when no program handles the kind.
[[nodiscard]] common::Result<void> open_default(const std::string& uri);

// Shows the file selected in the file manager (FileManager1.ShowItems on the
// session bus), or else opens its folder. Does not wait for the file manager:
// only a failure to start anything is an error.
[[nodiscard]] common::Result<void> reveal_file(const std::filesystem::path& file);

// The file: URI of an absolute path.
std::string file_uri(const std::filesystem::path& path);

}  // namespace platform
