#pragma once
// Files that must never be seen half-written. Thread-safe as long as no two
// callers share one temporary path at once (callers lock per file).

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace common {

// Writes bytes whole to a temporary, syncs it, renames it over path in one
// step and syncs the folder. The temporary is `temporary` when that name is
// free, else a name of unique_temporary(temporary)'s kind: a name in use is
// passed over, never removed. It is created exclusively without following
// links, so nothing outside is written through it, and recorded in the folder
// records while it exists (made_files.h; empty: not recorded). The error is
// the system's text alone; a failed write removes the temporary (or leaves
// it recorded, where it can't be removed now, for a later sweep).
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path,
                                        const std::filesystem::path& temporary,
                                        std::string_view bytes, const std::filesystem::path& records);

// The same through a temporary of its own beside path (unique_temporary),
// for files that several writers may replace at once. A name in use is passed
// over, never removed. While the temporary exists it is recorded in the folder
// records (made_files.h; empty: not recorded), so that what a killed writer
// left goes at the next start.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                        const std::filesystem::path& records);

// Makes link a symbolic link to target in one rename over what is there, and
// syncs the folder. The new link is made under a hidden name of
// unique_temporary's kind beside it (a name in use is passed over, never
// removed) and recorded in the folder records while it has that name
// (made_files.h). The error is the system's text alone.
[[nodiscard]] Result<void> replace_link(const std::filesystem::path& link, const std::filesystem::path& target,
                                        const std::filesystem::path& records);

// A temporary name beside path that no other writer of this process uses at
// the same time: "{name}.{process id}-{count}.tmp".
std::filesystem::path unique_temporary(const std::filesystem::path& path);

// Renames from to to unless something is at to: -1 with errno EEXIST then,
// and errno for other failures. File systems without the no-replace flag get
// a hard link and unlink, and those without hard links either (FAT and exFAT
// through FUSE) an empty file made exclusively under the name, which the
// rename then replaces: nothing put there by anyone else is ever replaced.
// That empty file is recorded in the folder records while it holds the name
// (made_files.h; empty: not recorded), so a kill before the rename leaves
// nothing there after the next sweep. Where renames go over no name at all,
// a plain rename is made once the empty file went.
int rename_no_replace(const char* from, const char* to, const std::filesystem::path& records = {});

// Writes every byte to fd, again after a short or interrupted write. The
// system's text on failure.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

// Syncs the folder itself, so a rename into it outlives a crash.
[[nodiscard]] Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace common
