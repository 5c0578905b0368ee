#include "common/made_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/read_file.h"
#include "common/replace_file.h"
#include "common/text.h"

namespace common {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view record_ending = ".made";
constexpr size_t record_limit = 64 * 1024;  // a path and three numbers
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

// "{machine}-{boot}-{pid}-{start}-{count}.made"
std::optional<Maker> maker_of(std::string_view name) {
    if (!name.ends_with(record_ending)) return std::nullopt;
    name.remove_suffix(record_ending.size());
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
    return maker;
}

enum class Kind { file, folder, link };

std::optional<Kind> kind_of(mode_t mode) {
    if (S_ISREG(mode)) return Kind::file;
    if (S_ISDIR(mode)) return Kind::folder;
    if (S_ISLNK(mode)) return Kind::link;
    return std::nullopt;
}

constexpr std::string_view kind_words[] = {"file", "folder", "link"};

struct Entry {
    Kind kind = Kind::file;
    uint64_t device = 0;
    uint64_t inode = 0;
    fs::path path;
};

// "{kind}\n{device} {inode} {path length}\n{path}": the length shows a record cut short.
std::string record_text(const Entry& entry) {
    const std::string& path = entry.path.native();
    return fmt::format("{}\n{} {} {}\n{}", kind_words[size_t(entry.kind)], entry.device, entry.inode, path.size(),
                       path);
}

std::optional<Entry> read_record(std::string_view text) {
    size_t first = text.find('\n');
    if (first == std::string_view::npos) return std::nullopt;
    Entry entry;
    std::string_view word = text.substr(0, first);
    size_t kind = 0;
    while (kind < std::size(kind_words) && kind_words[kind] != word) ++kind;
    if (kind == std::size(kind_words)) return std::nullopt;
    entry.kind = Kind(kind);
    text.remove_prefix(first + 1);
    size_t second = text.find('\n');
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view numbers = text.substr(0, second);
    std::string_view path = text.substr(second + 1);
    size_t a = numbers.find(' '), b = numbers.rfind(' ');
    size_t length = 0;
    if (a == std::string_view::npos || a == b || !read_number(numbers.substr(0, a), entry.device) ||
        !read_number(numbers.substr(a + 1, b - a - 1), entry.inode) || !read_number(numbers.substr(b + 1), length) ||
        length != path.size() || !path.starts_with('/'))
        return std::nullopt;
    entry.path = fs::path(std::string(path));
    return entry;
}

void unlink_record(const fs::path& file) {
    if (!file.empty()) ::unlink(file.c_str());
}

// Removes the leftover the entry names; false when it could not (the record stays).
bool remove_entry(const Entry& entry) {
    if (entry.kind != Kind::folder) return ::unlink(entry.path.c_str()) == 0 || errno == ENOENT;
    std::error_code error;
    fs::remove_all(entry.path, error);  // removes links themselves, never what they name
    return !error;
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
        auto maker = maker_of(name);
        if (!maker || maker->machine != self.machine) continue;
        if (maker->pid == self.pid && maker->start == self.start && maker->boot == self.boot) continue;
        if (!maker_gone(*maker)) continue;
        const fs::path record = records / name;
        OwnedFd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) continue;
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || uint64_t(status.st_size) > record_limit)
            continue;
        std::string text(size_t(status.st_size), '\0');
        ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
        text.resize(n < 0 ? 0 : size_t(n));
        auto entry = read_record(text);
        if (!entry) {  // its maker ended while writing it: nothing it names is known
            unlink_record(record);
            continue;
        }
        struct stat now {};
        if (::lstat(entry->path.c_str(), &now) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) unlink_record(record);
            continue;
        }
        if (kind_of(now.st_mode) != entry->kind || uint64_t(now.st_dev) != entry->device ||
            uint64_t(now.st_ino) != entry->inode) {
            unlink_record(record);  // published or removed by its maker, and something else is there now
            continue;
        }
        if (keep && keep(entry->path)) continue;
        if (remove_entry(*entry)) unlink_record(record);
    }
}

std::atomic<uint64_t> record_count{0};

}  // namespace

Maker this_process() {
    static const std::string machine = machine_name();
    static const std::string boot = boot_name();
    // Read again in a forked child, which has a number and a start of its own.
    static std::mutex mutex;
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

Result<MadeRecord> MadeRecord::write(const fs::path& records, const fs::path& made, int fd, const Maker& maker) {
    std::error_code error;
    Entry entry;
    entry.path = fs::absolute(made, error);
    if (error) return fail(os_error_text(error.value()));
    struct stat status {};
    if ((fd >= 0 ? ::fstat(fd, &status) : ::lstat(entry.path.c_str(), &status)) != 0) return fail(os_error_text(errno));
    auto kind = kind_of(status.st_mode);
    if (!kind) return fail("not a file, folder or link");
    entry.kind = *kind;
    entry.device = uint64_t(status.st_dev);
    entry.inode = uint64_t(status.st_ino);
    // Private: the records name the user's folders.
    if (::mkdir(records.c_str(), 0700) != 0 && errno != EEXIST) {
        fs::create_directories(records.parent_path(), error);
        if (::mkdir(records.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    }
    OwnedFd folder(::open(records.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return fail(os_error_text(errno));
    const std::string text = record_text(entry);
    for (int attempt = 0; attempt < name_tries; ++attempt) {
        fs::path file = records / fmt::format("{}-{}-{}-{}-{}{}", maker.machine, maker.boot, maker.pid, maker.start,
                                              ++record_count, record_ending);
        OwnedFd out(::openat(folder.get(), file.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
        if (out.get() < 0 && errno == EEXIST) continue;
        if (out.get() < 0) return fail(os_error_text(errno));
        MadeRecord record(std::move(file));
        TRY(write_all(out.get(), text));
        return record;
    }
    return fail(os_error_text(EEXIST));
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

void remove_made_leftovers(const fs::path& records, const std::function<bool(const fs::path&)>& keep) noexcept {
    if (records.empty()) return;
    try {
        sweep(records, keep);
    } catch (...) {  // called from thread entries and jobs: a failed sweep is tried again later
    }
}

}  // namespace common
