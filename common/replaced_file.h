#pragma once
// What a user's file keeps when the program puts new content in its place:
// its mode, owner, group, extended attributes, access list (or the lack of
// one) and other hard links, as cp leaves them when it writes over a file.
// Thread-safe.

#include <filesystem>

#include "common/result.h"

namespace common {

enum class Replacing {
    rename,    // the new file may be renamed over the old one
    in_place,  // the old file must be written over instead
};

// Gives the new file (descriptor fd) the mode, owner, group and extended
// attributes of the regular file now at path, so that renaming it there loses
// nothing and adds nothing: an access list the new file took from its
// folder's default goes when the old file had none. in_place where that can't be done: the old file has other hard
// links, or its owner, group, mode or an attribute can't be given to the new
// one. Nothing at path, or something that is not a regular file (a link is
// never followed): rename, with nothing carried over. Set-user and set-group
// bits are not carried: a write by anyone but root clears them too.
Replacing carry_attributes(const std::filesystem::path& path, int fd);

// Writes the whole of from (read from its start) over the regular file at
// path, keeping that file: it is opened without following a link and never
// created. The system's text on failure; a failed write may leave it partly
// written, as cp would.
[[nodiscard]] Result<void> write_in_place(const std::filesystem::path& path, int from);

}  // namespace common
