#include "engine/job_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "common/replace_file.h"
#include "common/text.h"
#include "engine/fd_io.h"
#include "engine/media_io.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

constexpr int unique_name_tries = 16;
constexpr size_t unique_digits = 16;

common::Error system_fail() { return common::fail(common::os_error_text(errno)); }

struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_at(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return FileId{uint64_t(status.st_dev), uint64_t(status.st_ino)};
}

// Only while the name still leads to that file: what someone put there instead stays.
void remove_if_same(const fs::path& path, const FileId& id) {
    if (id_at(path) == id) ::unlink(path.c_str());
}

// The files of the running jobs. Never destroyed: jobs may still run while
// the process ends.
struct LiveFiles {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::pair<fs::path, FileId>> files;  // guarded by mutex
    uint64_t last_id = 0;                                            // guarded by mutex
    bool closing = false;                                            // guarded by mutex
};

LiveFiles& live_files() {
    static auto* files = new LiveFiles;
    return *files;
}

// Takes the name `to` with an empty file made here, then renames over that
// file only: for file systems with neither the no-replace flag nor hard links
// (FAT and exFAT through FUSE). A file that someone put there stays.
int rename_over_own_placeholder(const char* from, const char* to) {
    const int fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat status {};
    const int made = ::fstat(fd, &status);
    const int error = errno;
    ::close(fd);
    if (made != 0) {
        errno = error;
        return -1;
    }
    const FileId placeholder{uint64_t(status.st_dev), uint64_t(status.st_ino)};
    // One that took the placeholder's place meanwhile is not ours to replace.
    if (id_at(to) != placeholder) {
        errno = EEXIST;
        return -1;
    }
    if (::rename(from, to) == 0) return 0;
    const int failed = errno;
    remove_if_same(to, placeholder);
    errno = failed;
    return -1;
}

// Moves from to to unless to exists. File systems without the flag get link +
// unlink, and those without hard links a placeholder of the name.
int rename_no_replace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from, to) == 0) {
        ::unlink(from);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
    return rename_over_own_placeholder(from, to);
}

// The stem of a name that create_unique gives with this suffix; none for any other name.
std::optional<std::string_view> unique_name_stem(std::string_view name, std::string_view suffix) {
    if (!name.ends_with(suffix) || name.size() < suffix.size() + unique_digits + 1) return std::nullopt;
    name.remove_suffix(suffix.size());
    const std::string_view digits = name.substr(name.size() - unique_digits);
    name.remove_suffix(unique_digits);
    if (!name.ends_with('.')) return std::nullopt;
    for (char c : digits) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    name.remove_suffix(1);
    return name;
}

}  // namespace

JobFile::JobFile(fs::path path, int fd) : m_path(std::move(path)), m_fd(fd) {
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        m_device = uint64_t(status.st_dev);
        m_inode = uint64_t(status.st_ino);
    }
}

common::Result<std::optional<JobFile>> JobFile::adopt(fs::path path, int fd, bool locked) {
    JobFile file(std::move(path), fd);
    const FileId id{file.m_device, file.m_inode};
    if (locked) {
        // A cleaner may have found the new name before the lock: it holds the
        // lock while it removes the file, so a name still ours after the lock stays ours.
        // Where the file system has no locks, no cleaner can take one either.
        const int code = ::flock(fd, LOCK_EX | LOCK_NB);
        if ((code != 0 && errno == EWOULDBLOCK) || (code == 0 && id_at(file.m_path) != id)) {
            file.m_published = true;  // not ours to remove any more
            return std::optional<JobFile>();
        }
    }
    LiveFiles& live = live_files();
    std::lock_guard lock(live.mutex);
    if (live.closing) return common::fail("stopped");  // removed with file
    file.m_id = ++live.last_id;
    live.files.emplace(file.m_id, std::pair(file.m_path, id));
    return file;
}

common::Result<JobFile> JobFile::create(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return system_fail();
    std::optional<JobFile> file = TRY(adopt(path, fd, true));
    if (!file) return common::fail(common::os_error_text(EEXIST));
    return std::move(*file);
}

common::Result<JobFile> JobFile::create_unique(const fs::path& folder, std::string_view stem, std::string_view suffix) {
    std::random_device entropy;
    for (int attempt = 0; attempt < unique_name_tries; ++attempt) {
        const uint64_t id = (uint64_t(entropy()) << 32) ^ uint64_t(entropy());
        fs::path path = folder / fmt::format("{}.{:0{}x}{}", stem, id, unique_digits, suffix);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return system_fail();
        if (fd < 0) continue;
        std::optional<JobFile> file = TRY(adopt(std::move(path), fd, true));
        if (file) return std::move(*file);
    }
    return common::fail(common::os_error_text(EEXIST));
}

common::Result<JobFile> JobFile::create_beside(const fs::path& destination) {
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    const std::string stem = destination.stem().native();
    const std::string suffix = ".part" + destination.extension().native();
    remove_job_leftovers(folder, suffix, [&stem](std::string_view found) { return found == stem; });
    return create_unique(folder, stem, suffix);
}

common::Result<JobFile> JobFile::open_truncated(const fs::path& path) {
    // Without waiting: a named pipe there fails at once instead of holding the job.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return system_fail();
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return common::fail(common::os_error_text(EINVAL));
    }
    // An outside name, not a temporary: listed for the way out, not locked.
    std::optional<JobFile> file = TRY(adopt(path, fd, false));
    if (!file) return common::fail(common::os_error_text(EEXIST));  // unlocked: never lost
    return std::move(*file);
}

JobFile::JobFile(JobFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)), m_device(other.m_device),
      m_inode(other.m_inode), m_id(std::exchange(other.m_id, 0)), m_io(std::exchange(other.m_io, nullptr)),
      m_published(other.m_published) {}

JobFile& JobFile::operator=(JobFile&& other) noexcept {
    if (this != &other) {
        release();
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
        m_device = other.m_device;
        m_inode = other.m_inode;
        m_id = std::exchange(other.m_id, 0);
        m_io = std::exchange(other.m_io, nullptr);
        m_published = other.m_published;
    }
    return *this;
}

JobFile::~JobFile() { release(); }

void JobFile::release() {
    if (m_io) {
        free_io(m_io);
        m_io = nullptr;
    }
    if (m_fd < 0) return;
    {
        LiveFiles& live = live_files();
        std::lock_guard lock(live.mutex);
        live.files.erase(std::exchange(m_id, 0));
        if (!m_published) remove_if_same(m_path, FileId{m_device, m_inode});
    }
    ::close(m_fd);  // and with it the lock, once the name is gone
    m_fd = -1;
}

void JobFile::keep() {
    m_published = true;
    LiveFiles& live = live_files();
    std::lock_guard lock(live.mutex);
    live.files.erase(std::exchange(m_id, 0));
}

common::Result<void> JobFile::attach(AVFormatContext* output) {
    if (m_io || m_fd < 0) return common::fail(ffmpeg_error_text(AVERROR(EINVAL)));
    m_io = make_fd_io(m_fd, true);
    if (!m_io) return common::fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    std::string url = TRY(ffmpeg_c_string(m_path.native()));
    av_free(output->url);
    output->url = av_strdup(url.c_str());
    // A muxer that reads its file back opens it by name: files only.
    av_free(output->protocol_whitelist);
    output->protocol_whitelist = av_strdup("file");
    if (!output->url || !output->protocol_whitelist) return common::fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    output->pb = m_io;
    output->flags |= AVFMT_FLAG_CUSTOM_IO;
    return {};
}

common::Result<void> JobFile::flush() {
    if (m_io) {
        avio_flush(m_io);
        if (m_io->error < 0) return common::fail(ffmpeg_error_text(m_io->error));
    }
    if (::fsync(m_fd) != 0) return system_fail();
    return {};
}

common::Result<void> JobFile::publish(const fs::path& destination, Publish how) {
    TRY(flush());
    {
        // Under the lock of the list: the way out never misses a file in mid-rename.
        LiveFiles& live = live_files();
        std::lock_guard lock(live.mutex);
        if (live.closing) return common::fail("stopped");
        const int done = how == Publish::replace ? ::rename(m_path.c_str(), destination.c_str())
                                                 : rename_no_replace(m_path.c_str(), destination.c_str());
        if (done != 0) return system_fail();
        live.files.erase(std::exchange(m_id, 0));
    }
    m_published = true;
    m_path = destination;
    // The file is in place either way; the sync only makes the rename outlive a crash.
    (void)common::sync_folder(destination.parent_path());
    return {};
}

void remove_job_leftovers(const fs::path& folder, std::string_view suffix,
                          const std::function<bool(std::string_view stem)>& wanted) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        const std::string name = path.filename().native();
        auto stem = unique_name_stem(name, suffix);
        if (!stem || !wanted(*stem)) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat status {};
        // A job that runs holds the lock; the name is checked under the lock, so
        // a file that replaced the one opened here stays.
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            remove_if_same(path, FileId{uint64_t(status.st_dev), uint64_t(status.st_ino)});
        }
        ::close(fd);
    }
}

void remove_job_files_at_exit() {
    LiveFiles& live = live_files();
    std::lock_guard lock(live.mutex);
    live.closing = true;
    for (const auto& [id, file] : live.files) remove_if_same(file.first, file.second);
}

common::Result<MediaOutput> create_media_output(JobFile& file, const char* muxer) {
    std::string name = TRY(ffmpeg_c_string(common::lossy_utf8(file.path().native())));
    AVFormatContext* raw = nullptr;
    TRY(check_ffmpeg_code(avformat_alloc_output_context2(&raw, nullptr, muxer, name.c_str()), "making the file"));
    MediaOutput output{OutputPtr(raw), PacketPtr(av_packet_alloc()), false};
    if (!output.packet) return common::fail("making the file", ffmpeg_error_text(AVERROR(ENOMEM)));
    auto attached = file.attach(output.get());
    if (!attached) return common::fail("creating the file", attached.error());
    return output;
}

}  // namespace engine
