#pragma once
// The mounts this process sees (/proc/self/mountinfo), for telling where a
// path lies inside its file system when the same file system is mounted at
// several places (bind mounts), and what file system, a card in a reader or
// a disk, it is wherever and under whatever device number it is mounted.
// Thread-safe; reads /proc and devices (blocking).

#include <sys/types.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

struct Mount {
    uint64_t id = 0;
    dev_t device = 0;
    std::filesystem::path root;   // the folder of the file system that is mounted here ("/" for all of it)
    std::filesystem::path point;  // where it is mounted
    std::string type;             // the file system's type as mountinfo names it: "ext4", "vfat", "fuse.fusefat"
    std::string source;           // what is mounted: a device's path, or a word of the file system's ("fusefat")
};

// Every mount in mountinfo's order; empty when it can't be read.
std::vector<Mount> read_mounts();

// The mount that an existing absolute path without links lies in (the path
// itself when it is a mount point). None when it can't be told.
std::optional<Mount> mount_of(const std::filesystem::path& path, const std::vector<Mount>& mounts);

// The type of the file system that an open file lies on; empty when it can't
// be told (a kernel that names no mount of a file).
std::string file_system_type(int fd);

// What tells the file system that the existing path lies on (not followed
// when a link) from every other one, whatever its place and device number (a
// card put back into another reader, a FUSE file system mounted again): the
// UUID, for FAT and exFAT the volume serial number, of the device it is
// mounted from, as udev's links in uuid_links name it, or as the device tells
// it where the process may read that. Empty where nothing tells it: a FUSE
// file system that names no device (fusefat), one in memory, a device the
// process may not read on a machine without udev.
std::string file_system_uuid(const std::filesystem::path& existing,
                             const std::filesystem::path& uuid_links = "/dev/disk/by-uuid");

// A mountinfo field with its octal escapes (space, tab, newline, backslash)
// undone. Inline: the speech library builds the hardware probe without common's library.
inline std::string mountinfo_unescaped(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        int value = 0;
        if (field[i] == '\\' && i + 4 <= field.size()) {
            auto [end, error] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
            if (error == std::errc() && end == field.data() + i + 4) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace common
