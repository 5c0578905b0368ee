#pragma once
// Reading and listing local files for the page. Nothing here changes the disk.
// Thread-safe; blocking.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/read_file.h"
#include "common/result.h"

namespace app {

inline constexpr uint64_t read_limit = 64ull << 20;

// qf_read: the bytes of the range, clamped to the file's end.
[[nodiscard]] common::Result<std::string> read_range(const std::string& path, uint64_t offset, uint64_t len);

// qf_stat: a JSON array of records {"path","rel","name","size","mtime"} in that
// member order; depth none means no limit.
[[nodiscard]] common::Result<std::string> stat_paths(const std::vector<std::string>& paths,
                                                     std::optional<uint64_t> depth);

// Milliseconds since 1970 as a double; 0 before 1970.
double mtime_ms(const struct stat& st);

// Every regular file below root (not following links below it), depth-first in
// the order the system lists entries; names beginning with "." are skipped and
// not entered; errors skip the entry. `below` is the path under root.
struct FoundFile {
    std::filesystem::path path;
    std::string below;
    struct stat st;
};
void walk_regular_files(const std::filesystem::path& root, std::optional<uint64_t> depth,
                        const std::function<void(const FoundFile&)>& found);

}  // namespace app
