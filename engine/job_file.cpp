#include "engine/job_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "common/read_file.h"
#include "common/replace_file.h"
#include "common/replaced_file.h"
#include "common/text.h"
#include "engine/fd_io.h"
#include "engine/media_io.h"
#include "platform/paths.h"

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

// Removes a job's file as its record proves it, so that one that can't be
// removed now (its card taken out) stays recorded and goes with a later
// sweep; a file without a record only while the name leads to it.
void remove_job_file(const fs::path& path, const FileId& id, const fs::path& record) {
    if (record.empty()) remove_if_same(path, id);
    else common::remove_recorded(record);
}

struct LiveFile {
    fs::path path;
    FileId id;
    fs::path record;  // its record's file, or empty
};

// The files of the running jobs. Never destroyed: jobs may still run while
// the process ends.
struct LiveFiles {
    std::mutex mutex;
    std::unordered_map<uint64_t, LiveFile> files;  // guarded by mutex
    uint64_t last_id = 0;                          // guarded by mutex
    bool closing = false;                          // guarded by mutex
};

LiveFiles& live_files() {
    static auto* files = new LiveFiles;
    return *files;
}

// The one thread that sweeps leftovers. A record may name a path on a share
// that stopped answering, where the sweep waits as long as the share does:
// no job, stop or start waits with it. Asks made meanwhile become one sweep
// after it. Never destroyed: the thread runs until the process ends.
struct Sweeper {
    std::mutex mutex;
    std::condition_variable wake;
    bool wanted = false;   // guarded by mutex
    bool started = false;  // guarded by mutex
};

Sweeper& job_sweeper() {
    static auto* sweeper = new Sweeper;
    return *sweeper;
}

void sweep_when_asked() noexcept {
    Sweeper& sweeper = job_sweeper();
    for (;;) {
        try {
            {
                std::unique_lock lock(sweeper.mutex);
                sweeper.wake.wait(lock, [&] { return sweeper.wanted; });
                sweeper.wanted = false;
            }
            remove_job_leftovers();
        } catch (...) {  // a sweep not made is made at the next ask
        }
    }
}

// The stem of a temporary named "{stem}{rest}" shortened, at a character's
// start, so that the name fits the folder where the destination's name fits.
std::string fitting_stem(const fs::path& folder, std::string stem, size_t rest) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    const size_t most = limit > 0 ? std::min<size_t>(size_t(limit), NAME_MAX) : NAME_MAX;
    if (stem.size() + rest <= most || rest >= most) return stem;
    size_t cut = most - rest;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    if (cut > 0) stem.resize(cut);
    return stem;
}

// Whether destination is a file the user may write in a folder where they may
// make nothing (a group's file in a folder of its owner): it is then written
// over in place, as cp does.
bool writable_in_closed_folder(const fs::path& folder, const fs::path& destination) {
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || (errno != EACCES && errno != EPERM))
        return false;
    struct stat status {};
    return ::lstat(destination.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::faccessat(AT_FDCWD, destination.c_str(), W_OK, AT_EACCESS) == 0;
}

// Whether a rename that failed with code may be done as a write over the
// destination instead: a file in someone else's sticky folder, or in a
// folder closed to the user, or a temporary made on another file system.
bool may_write_over(int code, const fs::path& destination) {
    struct stat status {};
    return (code == EACCES || code == EPERM || code == EXDEV) && ::lstat(destination.c_str(), &status) == 0 &&
           S_ISREG(status.st_mode);
}

// Writes the temporary at path, if it is still the file id, over destination.
common::Result<void> write_over(const fs::path& path, const FileId& id, const fs::path& destination) {
    common::OwnedFd from(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (from.get() < 0) return system_fail();
    struct stat status {};
    if (::fstat(from.get(), &status) != 0) return system_fail();
    if (FileId{uint64_t(status.st_dev), uint64_t(status.st_ino)} != id) return common::fail(common::os_error_text(ENOENT));
    return common::write_in_place(destination, from.get());
}

}  // namespace

JobFile::JobFile(fs::path path, int fd) : m_path(std::move(path)), m_fd(fd) {
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        m_device = uint64_t(status.st_dev);
        m_inode = uint64_t(status.st_ino);
    }
}

common::Result<JobFile> JobFile::adopt(fs::path path, int fd, bool made) {
    JobFile file(std::move(path), fd);
    // Without a record the job still goes on: its own drop removes the file,
    // only a kill would leave it.
    if (made) file.m_record = common::MadeRecord::write(platform::made_records_folder(), file.m_path, fd)
                                  .value_or(common::MadeRecord());
    LiveFiles& live = live_files();
    std::lock_guard lock(live.mutex);
    if (live.closing) return common::fail("stopped");  // removed with file
    file.m_id = ++live.last_id;
    live.files.emplace(file.m_id, LiveFile{file.m_path, FileId{file.m_device, file.m_inode}, file.m_record.file()});
    return file;
}

common::Result<JobFile> JobFile::create(const fs::path& path) {
    sweep_job_leftovers();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return system_fail();
    return adopt(path, fd, true);
}

common::Result<JobFile> JobFile::create_unique(const fs::path& folder, std::string_view stem, std::string_view suffix) {
    sweep_job_leftovers();
    std::random_device entropy;
    for (int attempt = 0; attempt < unique_name_tries; ++attempt) {
        const uint64_t id = (uint64_t(entropy()) << 32) ^ uint64_t(entropy());
        fs::path path = folder / fmt::format("{}.{:0{}x}{}", stem, id, unique_digits, suffix);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return system_fail();
        if (fd >= 0) return adopt(std::move(path), fd, true);
    }
    return common::fail(common::os_error_text(EEXIST));
}

common::Result<JobFile> JobFile::create_beside(const fs::path& destination) {
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    const std::string suffix = ".part" + destination.extension().native();
    const std::string stem = fitting_stem(folder, destination.stem().native(), 1 + unique_digits + suffix.size());
    auto made = create_unique(folder, stem, suffix);
    if (made || !writable_in_closed_folder(folder, destination)) return made;
    // Made elsewhere, and written over the destination when published.
    std::error_code ec;
    fs::path elsewhere = fs::temp_directory_path(ec);
    if (ec) elsewhere = "/tmp";
    return create_unique(elsewhere, stem, suffix);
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
    // An outside name, not a temporary of ours: listed for the way out, not recorded.
    return adopt(path, fd, false);
}

JobFile::JobFile(JobFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)), m_device(other.m_device),
      m_inode(other.m_inode), m_id(std::exchange(other.m_id, 0)), m_record(std::move(other.m_record)),
      m_io(std::exchange(other.m_io, nullptr)), m_published(other.m_published) {}

JobFile& JobFile::operator=(JobFile&& other) noexcept {
    if (this != &other) {
        release();
        m_path = std::move(other.m_path);
        m_fd = std::exchange(other.m_fd, -1);
        m_device = other.m_device;
        m_inode = other.m_inode;
        m_id = std::exchange(other.m_id, 0);
        m_record = std::move(other.m_record);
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
        if (!m_published) {
            remove_job_file(m_path, FileId{m_device, m_inode}, m_record.file());
            m_record.leave();  // dropped once the file went, else left to the sweeps
        }
    }
    m_record.drop();  // after the file: a kill in between leaves a record of nothing, which goes
    ::close(m_fd);
    m_fd = -1;
}

void JobFile::keep() {
    m_published = true;
    {
        LiveFiles& live = live_files();
        std::lock_guard lock(live.mutex);
        live.files.erase(std::exchange(m_id, 0));
    }
    m_record.drop();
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
    // A file replaced keeps its mode, group and attributes, given to this one
    // before the rename; one that has other links, or whose owner or
    // attributes can't be given, is written over in place as cp does.
    bool over = how == Publish::replace &&
                common::carry_attributes(destination, m_fd) == common::Replacing::in_place;
    {
        // Under the lock of the list: the way out never misses a file in mid-rename.
        LiveFiles& live = live_files();
        std::lock_guard lock(live.mutex);
        if (live.closing) return common::fail("stopped");
        if (!over) {
            const int done = how == Publish::replace ? ::rename(m_path.c_str(), destination.c_str())
                                                     : common::rename_no_replace(m_path.c_str(), destination.c_str(),
                                                                                 platform::made_records_folder());
            const int code = errno;
            if (done != 0 && !(how == Publish::replace && may_write_over(code, destination)))
                return common::fail(common::os_error_text(code));
            over = done != 0;
            if (!over) live.files.erase(std::exchange(m_id, 0));
        }
    }
    if (over) {
        const FileId id{m_device, m_inode};
        TRY(write_over(m_path, id, destination));
        LiveFiles& live = live_files();
        std::lock_guard lock(live.mutex);
        live.files.erase(std::exchange(m_id, 0));
        remove_job_file(m_path, id, m_record.file());  // its content is in place
        m_record.leave();
    }
    m_published = true;
    m_path = destination;
    m_record.drop();
    // The file is in place either way; the sync only makes the rename outlive a crash.
    (void)common::sync_folder(destination.parent_path());
    return {};
}

void remove_job_leftovers() noexcept { common::remove_made_leftovers(platform::made_records_folder()); }

void sweep_job_leftovers() noexcept {
    try {
        Sweeper& sweeper = job_sweeper();
        std::lock_guard lock(sweeper.mutex);
        sweeper.wanted = true;
        if (!sweeper.started) {
            std::thread(sweep_when_asked).detach();
            sweeper.started = true;
        }
        sweeper.wake.notify_one();
    } catch (...) {  // no thread now: the next job asks again
    }
}

void remove_job_files_at_exit() {
    LiveFiles& live = live_files();
    std::lock_guard lock(live.mutex);
    live.closing = true;
    for (const auto& [id, file] : live.files) remove_job_file(file.path, file.id, file.record);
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
