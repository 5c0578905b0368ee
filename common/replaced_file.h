#pragma once
// What a user's file keeps when the program puts new content in its place:
// its mode, owner, group, extended attributes, access list (or the lack of
// one) and other hard links, as cp leaves them when it writes over a file.
// Thread-safe.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/result.h"

namespace common {

enum class Replacing {
    rename,    // the new file may be renamed over the old one
    in_place,  // the old file must be written over instead
};

// Gives the new file (descriptor fd) the mode, owner, group and extended
// attributes of the regular file now at path, so that renaming it there loses
// nothing and adds nothing: an access list the new file took from its
// folder's default goes when the old file had none. in_place where that
// can't be done: the old file has other hard links, or its owner, group, mode
// or an attribute can't be given to the new one. Nothing at path, or something that is not a regular file (a link is
// never followed): rename, with nothing carried over. Set-user and set-group
// bits are not carried: a write by anyone but root clears them too.
Replacing carry_attributes(const std::filesystem::path& path, int fd);

// Writes new content over the regular file open for writing at `to`, keeping
// the file (and its other names), as cp does: fill writes the content from
// the file's start. Room for `size` bytes is taken first where the file
// system can, so a disk too full for the new content fails before the old
// content is touched; a write that fails later still leaves it partly
// written, as cp would. The system's text on failure.
[[nodiscard]] Result<void> overwrite_in_place(int to, uint64_t size, const std::function<Result<void>(int fd)>& fill);

// The same with the whole of from (read from its start) over the regular file
// at path, opened without following a link and never created.
[[nodiscard]] Result<void> write_in_place(const std::filesystem::path& path, int from);

}  // namespace common
