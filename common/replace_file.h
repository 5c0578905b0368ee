#pragma once
// Files that must never be seen half-written. Thread-safe as long as no two
// callers share one temporary path at once (callers lock per file).

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace common {

// Writes bytes whole to temporary, syncs it, renames it over path in one step
// and syncs the folder. For a fixed temporary name of the caller's: a leftover
// there (from a crash, or a link someone put there) is removed first and the
// new one is created exclusively without following links, so nothing outside
// is written through it. The error is the system's text alone; a failed write
// removes the temporary.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path,
                                        const std::filesystem::path& temporary,
                                        std::string_view bytes);

// The same through a temporary of its own beside path (unique_temporary),
// for files that several writers may replace at once. A name in use is passed
// over, never removed. While the temporary exists it is recorded in the folder
// records (made_files.h; empty: not recorded), so that what a killed writer
// left goes at the next start.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                        const std::filesystem::path& records);

// A temporary name beside path that no other writer of this process uses at
// the same time: "{name}.{process id}-{count}.tmp".
std::filesystem::path unique_temporary(const std::filesystem::path& path);

// Syncs the folder itself, so a rename into it outlives a crash.
[[nodiscard]] Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace common
