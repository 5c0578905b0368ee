#pragma once
// Where removable volumes are mounted on this system. Thread-safe.

#include <filesystem>
#include <vector>

namespace platform {

// The mount folders, in search order: /media/$USER, /run/media/$USER, /media, /mnt
// (the per-user ones only when the user's name is known). Each may be missing.
std::vector<std::filesystem::path> volume_folders();

}  // namespace platform
