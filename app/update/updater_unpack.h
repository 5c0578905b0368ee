#pragma once
// Unpacks an update package, a gzip-compressed ustar archive of a whole tree,
// into an empty folder. Only folders, regular files and symbolic links that
// stay inside the tree are made; nothing is written through a link. Refused:
// absolute paths, "..", links leaving the tree, hard links, device files and
// every other kind of entry. Thread-safe (no shared state).

#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace app {

struct UnpackLimits {
    uint64_t bytes = uint64_t(4) << 30;  // all files together
    size_t entries = 100'000;
};

// Reads the archive from archive_fd's start; tree_fd is the open empty folder.
// On failure the folder may hold part of the tree: the caller removes it.
[[nodiscard]] common::Result<void> unpack_tree(int archive_fd, int tree_fd, const UnpackLimits& limits = {});

}  // namespace app
