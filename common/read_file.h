#pragma once
// Reading a small file whole, safely: only a regular file is read, the open
// never waits (a named pipe or a device at the path would hang a plain read or
// never end), and the length is bounded. Thread-safe.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "common/result.h"

namespace common {

// The file's bytes; none when nothing is at the path. Errors: the system's
// text, "not a regular file", or "larger than {max_bytes} bytes".
[[nodiscard]] Result<std::optional<std::string>> read_regular_file(
    const std::filesystem::path& path, size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace common
