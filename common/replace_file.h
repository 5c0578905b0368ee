#pragma once
// Files that must never be seen half-written. Thread-safe as long as no two
// callers share one temporary path at once.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace common {

// Writes bytes whole to temporary (created or truncated, mode 0666 before the
// umask), syncs it and renames it over path in one step. The error is the
// system's text alone; a failed write or rename may leave temporary behind.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path,
                                        const std::filesystem::path& temporary,
                                        std::string_view bytes);

}  // namespace common
