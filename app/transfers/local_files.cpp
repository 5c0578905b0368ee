/*
 * Lists local files for upload and reads byte ranges of them. stat_paths turns each given path
 * into JSON records: a regular file gives one record, and a directory is walked by
 * walk_regular_files, which reports each regular file it reaches below the root with its path
 * relative to that root. stat_paths then prefixes that relative path with the root's last
 * component. Each record holds the path, rel and name as lossy UTF-8, the size, and the mtime in
 * milliseconds.
 */
#include "app/transfers/local_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/walk.h"

namespace app {
namespace {

// The last component of a path, none for "/", "." and ".." (trailing slashes ignored).
std::optional<std::string> last_component(const std::string& path) {
    // Trailing slashes are cut except a lone "/", so "a/b/" yields "b", while "/" leaves an empty
    // name and gives none.
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    size_t slash = text.rfind('/');
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

nlohmann::ordered_json record(const std::string& path, const std::string& rel, const std::string& name,
                              const struct stat& st) {
    nlohmann::ordered_json value;
    value["path"] = common::lossy_utf8(path);
    value["rel"] = common::lossy_utf8(rel);
    value["name"] = common::lossy_utf8(name);
    value["size"] = uint64_t(st.st_size);
    value["mtime"] = mtime_ms(st);
    return value;
}

}  // namespace

double mtime_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    // Nanoseconds are cut to whole milliseconds: 5 s and 123456789 ns give 5123. Times before the
    // epoch give 0.
    return double(uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000);
}

void walk_regular_files(const std::filesystem::path& root, std::optional<uint64_t> depth,
                        const std::function<void(const FoundFile&)>& found) {
    common::WalkOptions options;
    // A depth above INT_MAX is clamped to INT_MAX, so the cast to int cannot wrap to a negative
    // limit.
    if (depth) options.max_depth = static_cast<int>(std::min<uint64_t>(*depth, INT_MAX));
    const std::string& prefix = root.native();
    common::walk_tree(root, options, [&](const common::WalkEntry& entry) {
        // Depth 0 is the root itself, which is never reported.
        if (entry.depth == 0 || entry.kind != common::EntryKind::file) return common::WalkStep::go_on;
        struct stat st {};
        // lstat does not follow symlinks, so a link to a file is skipped even when it points at a
        // regular file.
        if (::lstat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return common::WalkStep::go_on;
        const std::string& text = entry.path.native();
        // With root "/data", the entry "/data/x/y" gives "x/y".
        std::string below = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
        while (below.starts_with('/')) below.erase(0, 1);
        found(FoundFile{entry.path, below, st});
        return common::WalkStep::go_on;
    });
}

common::Result<std::string> read_range(const std::string& path, uint64_t offset, uint64_t len) {
    if (len > read_limit) return common::fail(fmt::format("a read is at most {} bytes", read_limit));
    auto file = common::open_regular(path);
    if (!file) return common::fail(fmt::format("couldn't open {}: {}", path, file.error()));
    const int fd = file->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return common::fail(common::os_error_text(errno));
    uint64_t size = uint64_t(st.st_size);
    // An offset past the end gives an empty result, and size - start cannot underflow.
    uint64_t start = std::min(offset, size);
    uint64_t count = std::min(len, size - start);
    std::string buffer(count, '\0');
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, buffer.data() + done, count - done, static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return common::fail(fmt::format("couldn't read {}: {}", path, common::os_error_text(errno)));
        // A file that shrinks during the read ends here rather than returning a short buffer.
        if (n == 0) return common::fail(fmt::format("couldn't read {}: early eof", path));
        done += static_cast<size_t>(n);
    }
    return buffer;
}

common::Result<std::string> stat_paths(const std::vector<std::string>& paths, std::optional<uint64_t> depth) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const std::string& given : paths) {
        struct stat st {};
        // The first path that can't be stat'ed fails the whole call, and no partial list is
        // returned.
        if (::stat(given.c_str(), &st) != 0) return common::fail(fmt::format("{}: {}", given, common::os_error_text(errno)));
        auto name = last_component(given);
        if (S_ISREG(st.st_mode)) {
            std::string file_name = name.value_or("");
            if (file_name.starts_with(".")) continue;
            list.push_back(record(given, file_name, file_name, st));
            continue;
        }
        // A start without a last component is judged by its whole text.
        if ((name ? *name : given).starts_with(".")) continue;
        // Other kinds, such as sockets or devices, are dropped silently.
        if (!S_ISDIR(st.st_mode)) continue;
        std::string root_name = name.value_or("");
        walk_regular_files(given, depth, [&](const FoundFile& file) {
            std::string file_name = file.path.filename().string();
            // Root "photos" with below "2020/a.jpg" gives "photos/2020/a.jpg"; a root with no last
            // component, such as "/", gives a leading "/".
            std::string rel = root_name + "/" + file.below;
            std::replace(rel.begin(), rel.end(), '\\', '/');
            list.push_back(record(file.path.string(), rel, file_name, file.st));
        });
    }
    // Compact output; invalid UTF-8 is replaced rather than making the dump throw.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace app
