#include "common/made_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/mounts.h"
#include "common/read_file.h"
#include "common/replace_file.h"
#include "common/text.h"

namespace common {
namespace fs = std::filesystem;
namespace {

// Records of earlier versions end in ".made" (a file by device and inode
// only) and ".made2" (with birth time and generation, but no card); those
// versions never read the ones ending in ".made3", which earlier ones would
// take for records cut short.
constexpr std::string_view record_endings[] = {".made", ".made2", ".made3"};
constexpr int record_version = 3;
constexpr size_t record_limit = 64 * 1024;  // a path, five numbers and a UUID
constexpr int name_tries = 16;

// Up to limit bytes of a small system file, or nothing.
std::string read_small(const char* path, size_t limit = 4096) {
    auto text = read_regular_file(path, limit);
    return text && *text ? std::move(**text) : std::string();
}

uint64_t fnv1a(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ull) {
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Two containers may share a machine id: the host name tells them apart.
std::string machine_name() {
    std::string id(trim_space(read_small("/etc/machine-id")));
    if (id.empty()) id = trim_space(read_small("/var/lib/dbus/machine-id"));
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return fmt::format("{:016x}", fnv1a(host, fnv1a(id + "\n")));
}

std::string boot_name() {
    std::string boot;
    for (char c : read_small("/proc/sys/kernel/random/boot_id"))
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) boot += c;
    return boot.size() == 32 ? boot : std::string("0");
}

struct ProcessState {
    char state = 0;
    uint64_t start = 0;
};

// The state and start time of /proc/{pid}/stat; none when it cannot be read.
std::optional<ProcessState> process_state(pid_t pid) {
    std::string text = read_small(fmt::format("/proc/{}/stat", pid).c_str());
    // The name in brackets may hold anything, brackets too: the fields follow the last ")".
    size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(text).substr(close + 1);
    while (!rest.empty()) {
        rest = trim_space(rest);
        size_t end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    // Field 3 is the state, field 22 the start time.
    if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
    ProcessState state{fields[0][0], 0};
    auto [end, error] = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), state.start);
    if (error != std::errc()) return std::nullopt;
    return state;
}

template <class T>
bool read_number(std::string_view text, T& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

struct RecordName {
    Maker maker;
    int version = 0;  // 1: ".made", 2: ".made2", 3: ".made3"
};

// "{machine}-{boot}-{pid}-{start}-{count}.made3" (or ".made2", ".made")
std::optional<RecordName> record_name(std::string_view name) {
    int version = 0;
    for (int at = 0; at < int(std::size(record_endings)); ++at)
        if (name.ends_with(record_endings[at])) version = at + 1;
    if (version == 0) return std::nullopt;
    name.remove_suffix(record_endings[version - 1].size());
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        size_t dash = name.find('-', at);
        parts.push_back(name.substr(at, dash == std::string_view::npos ? dash : dash - at));
        if (dash == std::string_view::npos) break;
        at = dash + 1;
    }
    uint64_t count = 0;
    Maker maker;
    if (parts.size() != 5 || parts[0].size() != 16 || parts[1].empty() || !read_number(parts[2], maker.pid) ||
        !read_number(parts[3], maker.start) || !read_number(parts[4], count))
        return std::nullopt;
    maker.machine = parts[0];
    maker.boot = parts[1];
    return RecordName{std::move(maker), version};
}

// A placeholder is an empty file made to hold a name until a rename puts the
// real one there: it goes only while it is still empty.
enum class Kind { file, folder, link, placeholder };

std::optional<Kind> kind_of(mode_t mode) {
    if (S_ISREG(mode)) return Kind::file;
    if (S_ISDIR(mode)) return Kind::folder;
    if (S_ISLNK(mode)) return Kind::link;
    return std::nullopt;
}

constexpr std::string_view kind_words[] = {"file", "folder", "link", "placeholder"};

struct Birth {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    bool operator==(const Birth&) const = default;
};

// What tells the very file from a later one that got its freed inode: its
// birth time and its inode's generation, where the file system gives them.
// The card (its file system's UUID) tells it from a file of another card
// that came to that place and device number, and finds it under another
// number.
struct Identity {
    Kind kind = Kind::file;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    std::optional<Birth> birth;
    std::optional<uint32_t> generation;
    std::string card;  // empty: not known
};

// The generation of the inode open as fd, where the file system tells it.
std::optional<uint32_t> generation_of(int fd) {
    int value[2] = {0, 0};  // an int by the kernel's own use; room for a long
    if (::ioctl(fd, FS_IOC_GETVERSION, value) != 0) return std::nullopt;
    return uint32_t(value[0]);
}

// What is at path now (its last part never followed), or the file open as fd
// when fd >= 0; errno is set when nothing can be read.
std::optional<Identity> identity_of(const fs::path& path, int fd) {
    struct statx seen {};
    const int flags = fd >= 0 ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    Identity identity;
    mode_t mode = 0;
    if (::statx(fd >= 0 ? fd : AT_FDCWD, fd >= 0 ? "" : path.c_str(), flags,
                STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME, &seen) == 0) {
        mode = seen.stx_mode;
        identity.device = uint64_t(makedev(seen.stx_dev_major, seen.stx_dev_minor));
        identity.inode = seen.stx_ino;
        identity.size = seen.stx_size;
        if (seen.stx_mask & STATX_BTIME) identity.birth = Birth{seen.stx_btime.tv_sec, seen.stx_btime.tv_nsec};
    } else {
        if (errno != ENOSYS && errno != EPERM) return std::nullopt;  // without statx: no birth time
        struct stat status {};
        if ((fd >= 0 ? ::fstat(fd, &status) : ::lstat(path.c_str(), &status)) != 0) return std::nullopt;
        mode = status.st_mode;
        identity.device = uint64_t(status.st_dev);
        identity.inode = uint64_t(status.st_ino);
        identity.size = uint64_t(status.st_size);
    }
    auto kind = kind_of(mode);
    if (!kind) {
        errno = EINVAL;
        return std::nullopt;
    }
    identity.kind = *kind;
    if (fd >= 0 && *kind != Kind::link) {
        identity.generation = generation_of(fd);
    } else if (*kind != Kind::link) {
        // Without waiting: what stands there now may be a pipe.
        OwnedFd opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (opened.get() >= 0 && ::fstat(opened.get(), &status) == 0 && uint64_t(status.st_dev) == identity.device &&
            uint64_t(status.st_ino) == identity.inode)
            identity.generation = generation_of(opened.get());
    }
    return identity;
}

// A record names one entry of a folder: a path whose last part is empty, "."
// or ".." would name a folder through whatever link stands before it.
bool names_an_entry(const fs::path& path) {
    const fs::path name = path.filename();
    return !name.empty() && name != "." && name != "..";
}

struct Entry {
    Identity made;
    fs::path path;
};

std::string birth_text(const std::optional<Birth>& birth) {
    return birth ? fmt::format("{}.{:09}", birth->seconds, birth->nanoseconds) : std::string("-");
}

std::string generation_text(const std::optional<uint32_t>& generation) {
    return generation ? std::to_string(*generation) : std::string("-");
}

// "{kind}\n{device} {inode} {birth} {generation} {card} {path length}\n{path}",
// a birth "{seconds}.{nanoseconds}" and "-" for what the file system does not
// give or is not known; the length shows a record cut short. Earlier versions
// wrote "{kind}\n{device} {inode} {birth} {generation} {path length}\n{path}"
// and "{kind}\n{device} {inode} {path length}\n{path}".
std::string record_text(const Entry& entry) {
    const std::string& path = entry.path.native();
    return fmt::format("{}\n{} {} {} {} {} {}\n{}", kind_words[size_t(entry.made.kind)], entry.made.device,
                       entry.made.inode, birth_text(entry.made.birth), generation_text(entry.made.generation),
                       entry.made.card.empty() ? std::string("-") : entry.made.card, path.size(), path);
}

// "-" for none; false when the text is neither.
bool read_birth(std::string_view text, std::optional<Birth>& birth) {
    if (text == "-") return true;
    const bool before = text.starts_with('-');
    if (before) text.remove_prefix(1);
    const size_t dot = text.find('.');
    Birth read;
    if (dot == std::string_view::npos || text.size() - dot - 1 != 9 || !read_number(text.substr(0, dot), read.seconds) ||
        !read_number(text.substr(dot + 1), read.nanoseconds))
        return false;
    if (before) read.seconds = -read.seconds;
    birth = read;
    return true;
}

std::optional<Entry> read_record(std::string_view text, int version) {
    size_t first = text.find('\n');
    if (first == std::string_view::npos) return std::nullopt;
    Entry entry;
    std::string_view word = text.substr(0, first);
    size_t kind = 0;
    while (kind < std::size(kind_words) && kind_words[kind] != word) ++kind;
    if (kind == std::size(kind_words)) return std::nullopt;
    entry.made.kind = Kind(kind);
    text.remove_prefix(first + 1);
    size_t second = text.find('\n');
    if (second == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> numbers;
    for (std::string_view rest = text.substr(0, second);;) {
        const size_t space = rest.find(' ');
        numbers.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    std::string_view path = text.substr(second + 1);
    size_t length = 0;
    constexpr size_t fields[] = {3, 5, 6};  // of each version
    bool ok = numbers.size() == fields[version - 1];
    ok = ok && read_number(numbers[0], entry.made.device) && read_number(numbers[1], entry.made.inode) &&
         read_number(numbers.back(), length);
    if (ok && version >= 2) {
        ok = read_birth(numbers[2], entry.made.birth);
        uint32_t generation = 0;
        if (numbers[3] != "-") {
            ok = ok && read_number(numbers[3], generation);
            entry.made.generation = generation;
        }
    }
    if (ok && version >= 3) {
        ok = !numbers[4].empty();
        if (numbers[4] != "-") entry.made.card = numbers[4];
    }
    if (!ok || length != path.size() || !path.starts_with('/')) return std::nullopt;
    entry.path = fs::path(std::string(path));
    return entry;
}

enum class Match {
    same,       // the very entry the maker made
    other,      // not it, or never provable: the record goes, the entry stays
    unproven,   // a part of the proof can't be read now: both stay for a later try
    away,       // on another card than the recorded one: both stay until that card is back
};

Match match(const Identity& made, const Identity& now) {
    const Kind kind = made.kind == Kind::placeholder ? Kind::file : made.kind;
    // A record with its card looks at that card only, under whatever device
    // number it comes back; where no card can be told now, the number must
    // be the recorded one.
    if (!made.card.empty()) {
        if (now.card.empty() ? now.device != made.device : now.card != made.card) return Match::away;
    } else if (now.device != made.device) {
        return Match::other;
    }
    if (now.kind != kind || now.inode != made.inode) return Match::other;
    // Without birth time or generation the inode number is all there is, and
    // under another number the card was mounted again: a file system that
    // numbers files as they are asked for (FAT through FUSE) gives that
    // number to any file then.
    if (now.device != made.device && !made.birth && !made.generation) return Match::other;
    if (made.kind == Kind::placeholder && now.size != 0) return Match::other;
    if ((made.birth && now.birth && *made.birth != *now.birth) ||
        (made.generation && now.generation && *made.generation != *now.generation))
        return Match::other;
    // A record without what the file system now tells (an earlier version's,
    // which names by device and inode alone) proves nothing more than a name.
    if ((now.birth && !made.birth) || (now.generation && !made.generation)) return Match::other;
    if ((made.birth && !now.birth) || (made.generation && !now.generation)) return Match::unproven;
    return Match::same;
}

// Records this process let go of because what they name could not be
// removed (its card away): its own sweeps take them as a gone maker's. By
// the record's file name, which no other record of the process has. Never
// destroyed: sweeps may run while the process ends.
struct LeftRecords {
    std::mutex mutex;
    std::set<std::string> names;  // guarded by mutex
};

LeftRecords& left_records() {
    static auto* left = new LeftRecords;
    return *left;
}

void leave_for_sweeps(const fs::path& file) {
    LeftRecords& left = left_records();
    std::lock_guard lock(left.mutex);
    left.names.insert(file.filename().native());
}

bool left_for_sweeps(const std::string& name) {
    LeftRecords& left = left_records();
    std::lock_guard lock(left.mutex);
    return left.names.contains(name);
}

void unlink_record(const fs::path& file) {
    if (file.empty()) return;
    ::unlink(file.c_str());
    LeftRecords& left = left_records();
    std::lock_guard lock(left.mutex);
    left.names.erase(file.filename().native());
}

// Removes the leftover the entry names; false when it could not (the record stays).
bool remove_entry(const Entry& entry) {
    if (entry.made.kind != Kind::folder) return ::unlink(entry.path.c_str()) == 0 || errno == ENOENT;
    std::error_code error;
    fs::remove_all(entry.path, error);  // removes links themselves, never what they name
    return !error;
}

// Whether what the entry names may still be on a file system that is away
// (a card taken out): the deepest folder above it that is there now lies on
// another card, or can't be looked at. Where no card can be told, on another
// device; a number of an anonymous device (FUSE, tmpfs) recorded in an
// earlier boot tells nothing now.
bool maybe_away(const Entry& entry, const Maker& maker, const Maker& self) {
    for (fs::path at = entry.path.parent_path();; at = at.parent_path()) {
        struct stat status {};
        if (::stat(at.c_str(), &status) == 0) {
            // With a slash at its end: the folder a link there leads to, as the path goes.
            const std::string card = entry.made.card.empty() ? std::string() : file_system_uuid(at / "");
            if (!card.empty()) return card != entry.made.card;
            if (::major(dev_t(entry.made.device)) == 0 && maker.boot != self.boot) return false;
            return uint64_t(status.st_dev) != entry.made.device;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || at == at.parent_path()) return true;
    }
}

// Deals with what a gone maker's record names: removes it when it is the very
// entry the maker made and keep does not accept it. Whether the record may
// go: the entry removed now, gone, or another one there now; not while its
// card is away or something can't be looked at.
bool settle(const Entry& entry, const Maker& maker, const Maker& self,
            const std::function<bool(const fs::path&)>& keep) {
    auto now = identity_of(entry.path, -1);
    if (!now) {
        // Gone, unless its card is away: the record stays until the card is back.
        return (errno == ENOENT || errno == ENOTDIR) && !maybe_away(entry, maker, self);
    }
    if (!entry.made.card.empty()) now->card = file_system_uuid(entry.path);
    switch (match(entry.made, *now)) {
        case Match::unproven:
        case Match::away:
            return false;
        case Match::other:
            return true;  // published or removed by its maker, and something else is there now
        case Match::same:
            break;
    }
    if (keep && keep(entry.path)) return false;
    return remove_entry(entry);
}

enum class Read { entry, none, not_a_record };

// The record in file; none when it can't be read now (errno tells why),
// not_a_record when its maker ended while writing it or it names no entry of
// a folder (nothing it names is known).
Read read_record_file(const fs::path& file, int version, Entry& entry) {
    OwnedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Read::none;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return Read::none;
    if (!S_ISREG(status.st_mode) || uint64_t(status.st_size) > record_limit) {
        errno = EINVAL;
        return Read::none;
    }
    std::string text(size_t(status.st_size), '\0');
    ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
    if (n < 0) return Read::none;
    text.resize(size_t(n));
    auto read = read_record(text, version);
    if (!read || !names_an_entry(read->path)) return Read::not_a_record;
    entry = std::move(*read);
    return Read::entry;
}

void sweep(const fs::path& records, const std::function<bool(const fs::path&)>& keep) {
    const Maker self = this_process();
    std::vector<std::string> names;
    // Never through a link put in the folder's place.
    const int folder = ::open(records.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    if (DIR* dir = ::fdopendir(folder)) {
        while (const dirent* found = ::readdir(dir)) names.emplace_back(found->d_name);
        ::closedir(dir);
    } else {
        ::close(folder);
    }
    for (const std::string& name : names) {
        auto named = record_name(name);
        if (!named || named->maker.machine != self.machine) continue;
        const Maker& maker = named->maker;
        const bool mine = maker.pid == self.pid && maker.start == self.start && maker.boot == self.boot;
        if (mine ? !left_for_sweeps(name) : !maker_gone(maker)) continue;
        const fs::path record = records / name;
        Entry entry;
        const Read read = read_record_file(record, named->version, entry);
        if (read == Read::not_a_record || (read == Read::entry && settle(entry, maker, self, keep)))
            unlink_record(record);
    }
}

std::atomic<uint64_t> record_count{0};

}  // namespace

Maker this_process() {
    // Never destroyed: sweeps may run on threads of their own while the process ends.
    static const std::string& machine = *new std::string(machine_name());
    static const std::string& boot = *new std::string(boot_name());
    // Read again in a forked child, which has a number and a start of its own.
    static std::mutex& mutex = *new std::mutex;
    static pid_t known_pid = 0;    // guarded by mutex
    static uint64_t known_start = 0;  // guarded by mutex
    const pid_t pid = ::getpid();
    std::lock_guard lock(mutex);
    if (known_pid != pid) {
        auto state = process_state(pid);
        known_pid = pid;
        known_start = state ? state->start : 0;
    }
    return Maker{machine, boot, pid, known_start};
}

bool maker_gone(const Maker& maker) {
    const Maker self = this_process();
    if (maker.machine != self.machine) return false;
    if (maker.boot != self.boot) return true;
    if (maker.pid <= 0) return true;
    if (auto state = process_state(maker.pid))
        return state->state == 'Z' || state->state == 'X' || state->start != maker.start;
    // Hidden from this user (hidepid): a process that answers counts as running.
    return ::kill(maker.pid, 0) != 0 && errno == ESRCH;
}

Result<MadeRecord> MadeRecord::write_as(const fs::path& records, const fs::path& made, int fd, const Maker& maker,
                                       bool placeholder) {
    std::error_code error;
    Entry entry;
    entry.path = fs::absolute(made, error);
    if (error) return fail(os_error_text(error.value()));
    if (!names_an_entry(entry.path)) return fail(os_error_text(EINVAL));
    auto identity = identity_of(entry.path, fd);
    if (!identity && errno == EINVAL) return fail("not a file, folder or link");
    if (!identity) return fail(os_error_text(errno));
    if (placeholder && identity->kind != Kind::file) return fail("not a file");
    entry.made = *identity;
    if (placeholder) entry.made.kind = Kind::placeholder;
    entry.made.card = file_system_uuid(entry.path);
    // Private: the records name the user's folders.
    if (::mkdir(records.c_str(), 0700) != 0 && errno != EEXIST) {
        fs::create_directories(records.parent_path(), error);
        if (::mkdir(records.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    }
    OwnedFd folder(::open(records.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return fail(os_error_text(errno));
    const std::string text = record_text(entry);
    for (int attempt = 0; attempt < name_tries; ++attempt) {
        const std::string name = fmt::format("{}-{}-{}-{}-{}{}", maker.machine, maker.boot, maker.pid, maker.start,
                                             ++record_count, record_endings[record_version - 1]);
        OwnedFd out(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0 && errno == EEXIST) continue;
        if (out.get() < 0) return fail(os_error_text(errno));
        MadeRecord record(records / name);
        TRY(write_all(out.get(), text));
        return record;
    }
    return fail(os_error_text(EEXIST));
}

Result<MadeRecord> MadeRecord::write(const fs::path& records, const fs::path& made, int fd, const Maker& maker) {
    return write_as(records, made, fd, maker, false);
}

Result<MadeRecord> MadeRecord::write_placeholder(const fs::path& records, const fs::path& made, int fd) {
    return write_as(records, made, fd, this_process(), true);
}

MadeRecord::MadeRecord(MadeRecord&& other) noexcept : m_file(std::exchange(other.m_file, fs::path())) {}

MadeRecord& MadeRecord::operator=(MadeRecord&& other) noexcept {
    if (this != &other) {
        drop();
        m_file = std::exchange(other.m_file, fs::path());
    }
    return *this;
}

MadeRecord::~MadeRecord() { drop(); }

void MadeRecord::drop() {
    unlink_record(m_file);
    m_file.clear();
}

bool MadeRecord::remove() {
    if (m_file.empty()) return false;
    const bool went = remove_recorded(m_file);
    m_file.clear();
    return went;
}

bool remove_recorded(const fs::path& record) noexcept {
    try {
        auto named = record_name(record.filename().native());
        if (!named) return false;
        Entry entry;
        const Maker self = this_process();
        switch (read_record_file(record, named->version, entry)) {
            case Read::none:
                if (errno == ENOENT) return true;  // settled already (on the way out)
                break;
            case Read::not_a_record:
                unlink_record(record);
                return true;
            case Read::entry:
                if (settle(entry, self, self, {})) {
                    unlink_record(record);
                    return true;
                }
                break;
        }
        leave_for_sweeps(record);
    } catch (...) {  // called on the way out of jobs: a later sweep tries again
    }
    return false;
}

void remove_made_leftovers(const fs::path& records, const std::function<bool(const fs::path&)>& keep) noexcept {
    if (records.empty()) return;
    try {
        sweep(records, keep);
    } catch (...) {  // called from thread entries and jobs: a failed sweep is tried again later
    }
}

}  // namespace common
