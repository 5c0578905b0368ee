#pragma once
// Whether a path the user chose names a file that is already there, however
// the path spells it. Thread-safe; reads the folders on the way (blocking).

#include <filesystem>
#include <optional>
#include <string>

namespace common {

// True when path reaches the existing file `file`: through links, "..", a hard
// link or a bind mount, or a spelling in another case where the folder that
// holds a name ignores case (camera cards, also through FUSE and bind mounts
// of them, whose drivers number nodes per spelled path). Where a folder minds
// case (ext4), names that differ in case are two files. Each name counts as
// what its folder resolves it to; one whose entry can't be told counts as the
// same. False when either isn't there or can't be resolved.
bool is_same_file(const std::string& file, const std::string& path);

// The name `folder` lists for what `name` reaches in it: name itself, or its
// spelling in another case where the folder ignores case. None when nothing
// is there or the listing shows it under no name that can be told.
std::optional<std::string> listed_name(const std::filesystem::path& folder, const std::string& name);

}  // namespace common
