#pragma once
// What the media server's file routes serve: files the page published with
// qf_media_url, and the camera files of saved projects' clips. Thread-safe;
// the file work here blocks and belongs on the blocking worker pool.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/read_file.h"
#include "common/result.h"

namespace app {

// Publishes the regular file at path and answers its URL, base + "f/" + id,
// as a JSON string; a path text keeps its id for the life of the process.
// Errors: "the media server isn't up yet", "that file isn't there".
[[nodiscard]] common::Result<nlohmann::json> qf_media_url(const std::string& path);

// The path registered under a file id.
std::optional<std::string> served_file_path(std::string_view id);

// The media type by the text after the path's last '.'.
std::string_view mime_for_path(std::string_view path);

// An existing regular file, symbolic links followed; any error counts as no.
bool is_regular_file(const std::string& path);

struct AnsweredRange {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t length = 0;
    bool partial = false;
};

// The bytes to answer for a Range value (none: the whole file); none back
// means the range is refused with 416. The unit is read without regard to
// case; a list of several ranges gets the whole file.
std::optional<AnsweredRange> answered_range(const std::optional<std::string>& range, uint64_t size);

// The "path" of clip n of the saved project, or none when the project (or a
// valid id), the clip or a text path is missing. Reads the project anew.
std::optional<std::string> project_clip_path(const std::string& project_id, uint64_t n);

// An open regular file being served. Move-only; closes itself.
class ServedFile {
public:
    // None when the path can't be opened or is no regular file. Blocks:
    // blocking pool.
    static std::optional<ServedFile> open(const std::string& path);

    // Opens the file without waiting for any disk or file server, so any
    // thread may call it: only when the path resolves from the kernel's
    // caches alone and lies on a local file system that open has met
    // before. None otherwise; open then decides.
    static std::optional<ServedFile> open_cached(const std::string& path);

    uint64_t size() const { return m_size; }

    // Reads exactly buffer.size() bytes from offset; false when the file
    // ends early or a read fails. Blocks: blocking pool.
    [[nodiscard]] bool read_at(uint64_t offset, std::span<char> buffer) const;

    // Reads from offset only what the page cache holds, never waiting for
    // the disk, so any thread may call it; the bytes read, which may be
    // fewer than asked (none when the file system can't read without
    // waiting). read_at reads the rest.
    size_t read_cached(uint64_t offset, std::span<char> buffer);

private:
    ServedFile(common::OwnedFd fd, uint64_t size) : m_fd(std::move(fd)), m_size(size) {}
    common::OwnedFd m_fd;
    uint64_t m_size = 0;
    bool m_cached_reads = true;  // false once the file system refused a read without waiting
};

}  // namespace app
