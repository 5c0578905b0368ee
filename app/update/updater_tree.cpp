/*
 * Finds the installed tree this process runs from and carries out the steps of installing a new
 * tree beside it. An install takes lock_install_folder, gets a package file from
 * open_package_file, turns it into a checked tree with unpack_beside, and switches the links with
 * make_current. The new program's first start then calls watch_first_start to spawn the watcher
 * from its own tree, and confirm_started removes the replaced tree once the window is up. Every
 * temporary and unpacked tree is written to the folder's made-records first, so remove_leftovers
 * can later delete what a killed step left, sparing any tree a link names and the running tree.
 */
#include "app/update/updater_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/update/updater_links.h"
#include "app/update/updater_unpack.h"
#include "common/json_text.h"
#include "common/made_files.h"
#include "common/replace_file.h"
#include "common/text.h"

extern char** environ;

namespace app {
namespace {

namespace fs = std::filesystem;

// The engine check gets 120 seconds before the child is killed.
constexpr auto engine_check_limit = std::chrono::seconds(120);

common::Error os_fail(std::string_view step, int code) { return common::fail(step, common::os_error_text(code)); }

fs::path read_executable() {
    std::error_code error;
    // /proc/self/exe gives the real path. On failure the empty path makes find_installed_tree's
    // "bin" check fail.
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

bool is_executable_file(const fs::path& path) {
    struct stat info {};
    // lstat refuses a symlink; the file must be regular and have the owner's execute bit.
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

// Runs the new tree's program with the engine-check switch: it must start, load
// its libraries and answer its JSON report (exit 0, or 1 when the engine is off).
common::Result<void> engine_check(const fs::path& program) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return os_fail("check", errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string path = program.string();
    char check_switch[] = "--engine-check";
    char* argv[] = {path.data(), check_switch, nullptr};
    pid_t pid = 0;
    int code = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (code != 0) {
        ::close(out[0]);
        // posix_spawn returns its error code directly instead of setting errno.
        return os_fail("check", code);
    }
    std::string report;
    auto deadline = std::chrono::steady_clock::now() + engine_check_limit;
    bool timed_out = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd fd{out[0], POLLIN, 0};
        int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        // A poll error other than EINTR stops reading without counting as a timeout; the exit
        // status then decides.
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;  // the limit is judged at the top: a read now would wait on the child
        char buffer[4096];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // At most about 64 KiB is kept, but reading continues, so a chatty child never blocks on a
        // full pipe.
        if (report.size() < 65536) report.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    // The child is always reaped, with waitpid retried after a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return common::fail("check", "the new program does not answer");
    // A child ended by a signal counts as exit code -1, which fails the check.
    int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto json = common::parse_json(report);
    // The check needs exit 0 or 1 and a JSON object holding an "lgpl" key.
    if ((exit_code != 0 && exit_code != 1) || !json || !json->is_object() || !json->contains("lgpl"))
        return common::fail("check", "the new program does not start");
    return {};
}

}  // namespace

// Example: /opt/x/t1/bin/prog gives tree "t1" and root /opt/x, and is accepted only when
// /opt/x/current points at "t1".
std::optional<InstalledTree> find_installed_tree(const fs::path& executable) {
    fs::path bin = executable.parent_path();
    fs::path tree = bin.parent_path();
    if (bin.filename() != "bin" || tree.filename().empty()) return std::nullopt;
    fs::path root = tree.parent_path();
    auto current = read_tree_link(root, "current");
    if (!current || *current != tree.filename().string()) return std::nullopt;
    return InstalledTree{root, *current, executable.filename().string()};
}

const std::optional<InstalledTree>& installed_tree() {
    // A function-local static is initialized once, even when several threads call first.
    static const std::optional<InstalledTree> tree = find_installed_tree(read_executable());
    return tree;
}

fs::path program_path() {
    static const fs::path started_from = read_executable();
    // Goes through the "current" link, so it starts whatever tree is current at the time of the
    // call, not this process's tree.
    if (const auto& tree = installed_tree()) return tree->root / "current" / "bin" / tree->program;
    return started_from;
}

common::Result<common::OwnedFd> lock_install_folder(const InstalledTree& installed) {
    // flock on the folder's descriptor holds for as long as the returned OwnedFd stays open;
    // LOCK_NB makes a second install fail at once.
    common::OwnedFd folder(::open(installed.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return os_fail("install", errno);
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return common::fail("install", "another install runs in this folder");
        return os_fail("install", errno);
    }
    return folder;
}

common::Result<common::OwnedFd> open_package_file(const InstalledTree& installed) {
    auto current = read_tree_link(installed.root, "current");
    if (!current) return common::fail("install", current.error());
    if (*current != installed.tree)
        return common::fail("install", "another tree was made current since this one started");
    // O_TMPFILE creates a file with no name in the folder, so it disappears on close. "current" is
    // checked first, so a stale process never downloads.
    common::OwnedFd file(::open(installed.root.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
    if (file.get() >= 0) return file;
    // EOPNOTSUPP and EISDIR mean the file system or kernel lacks O_TMPFILE; any other error is a
    // real failure.
    if (errno != EOPNOTSUPP && errno != EISDIR) return os_fail("install", errno);
    // No unnamed files on this file system: a unique name, unlinked at once
    // (recorded for that moment, as a kill then would leave it).
    std::string name = (installed.root / ".package-XXXXXX").string();
    file = common::OwnedFd(::mkostemp(name.data(), O_CLOEXEC));
    if (file.get() < 0) return os_fail("install", errno);
    // The record is written with the descriptor before the unlink, covering a kill between
    // mkostemp and unlink.
    auto record = common::MadeRecord::write(made_records(installed.root), name, file.get());
    ::unlink(name.c_str());
    if (!record) return common::fail("install", record.error());
    return file;
}

common::Result<std::string> unpack_beside(const InstalledTree& installed, int package_fd, std::string_view version) {
    std::string name_template = update_tree_template(version);
    // Refuses versions that would give an invalid or unparsable name: a '/' fails is_tree_name,
    // and an empty version leaves the template exactly prefix plus seven characters long.
    if (!is_tree_name(name_template) || !update_tree_version(name_template))
        return common::fail("install", "not a version");
    std::string made = (installed.root / name_template).string();
    // mkdtemp fills in the six X's inside made and creates the folder with mode 0700.
    if (!::mkdtemp(made.data())) return os_fail("install", errno);
    fs::path tree(made);
    std::string name = tree.filename().string();
    // The tree stays recorded as this install's: once no link names it (a
    // kill before "current" did, a rollback), it goes at a later start.
    common::MadeRecord record;
    // Every failure inside the lambda leads to the one cleanup below, whatever step it happened
    // at.
    auto unpacked = [&]() -> common::Result<void> {
        common::OwnedFd tree_fd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (tree_fd.get() < 0) return os_fail("install", errno);
        auto written = common::MadeRecord::write(made_records(installed.root), tree, tree_fd.get());
        if (!written) return common::fail("install", written.error());
        record = std::move(*written);
        // Opens up mkdtemp's 0700 so the tree can be read and run by others.
        if (::fchmod(tree_fd.get(), 0755) != 0) return os_fail("install", errno);
        TRY(unpack_tree(package_fd, tree_fd.get()));
        // On disk before "current" can name it: a crash must not leave a tree of empty files current.
        if (::syncfs(tree_fd.get()) != 0) return os_fail("install", errno);
        if (!is_executable_file(tree / "bin" / installed.program) ||
            !is_executable_file(tree / "bin" / watcher_program))
            return common::fail("check", "the new tree lacks its programs");
        return engine_check(tree / "bin" / installed.program);
    }();
    // When removal succeeds the record is dropped; otherwise it is left so a later cleanup
    // finishes the job.
    if (!unpacked) {
        if (remove_tree(installed.root, name)) record.drop();
        else record.leave();
        return common::fail(unpacked.error());
    }
    // The record stays even on success, so a kill before make_current lets the next cleanup remove
    // a tree no link names.
    record.leave();
    return name;
}

// "previous" is set before "current". A kill between the two leaves both naming the running tree,
// a case remove_leftovers resolves by unlinking "previous".
common::Result<void> make_current(const InstalledTree& installed, const std::string& new_tree) {
    if (auto set = set_tree_link(installed.root, "previous", installed.tree); !set)
        return common::fail("install", set.error());
    if (auto set = set_tree_link(installed.root, "current", new_tree); !set)
        return common::fail("install", set.error());
    return {};
}

// Example: for running tree t1 with "previous" pointing at t1 and "current" at t2, the answer is
// true.
bool update_pending(const InstalledTree& installed) {
    auto previous = read_tree_link(installed.root, "previous");
    auto current = read_tree_link(installed.root, "current");
    return previous && current && *previous == installed.tree && *current != installed.tree;
}

void confirm_started(const InstalledTree& installed) {
    auto current = read_tree_link(installed.root, "current");
    if (!current || *current != installed.tree) return;
    auto previous = read_tree_link(installed.root, "previous");
    if (!previous || *previous == installed.tree) return;
    // Recorded before the link goes: a kill while the tree is removed leaves
    // the rest of it to the next start.
    auto record = common::MadeRecord::write(made_records(installed.root), installed.root / *previous);
    auto taken = take_previous(installed.root);
    // Nothing is removed when another process took "previous" first, when it was already gone, or
    // when it named this tree.
    if (!taken || !*taken || **taken == installed.tree) return;
    if (auto removed = remove_tree(installed.root, **taken); !removed) {
        std::fprintf(stderr, "quillfen: remove the previous tree: %s\n", removed.error().c_str());
        // The record is kept only on failure, so the next cleanup deletes the rest of the tree.
        if (record) record->leave();
    }
}

common::Result<std::optional<pid_t>> watch_first_start(const InstalledTree& installed, std::chrono::seconds wait) {
    auto current = read_tree_link(installed.root, "current");
    if (!current || *current != installed.tree) return std::nullopt;
    auto previous = read_tree_link(installed.root, "previous");
    if (!previous || *previous == installed.tree) return std::nullopt;
    // The watcher's standard input ends when this process does: the write end
    // stays open here for good and closes on exec in every child.
    int ends[2];
    // The read end becomes the watcher's standard input. The write end is never closed on success,
    // so the watcher sees end-of-file only when this process exits.
    if (::pipe2(ends, O_CLOEXEC) != 0) return os_fail("watch", errno);
    // The watcher comes from the new tree's bin/ and is given this process's pid, the root, the
    // program name and the wait in seconds, in a session of its own.
    auto pid = spawn_program({(installed.root / installed.tree / "bin" / watcher_program).string(), "--started",
                              std::to_string(::getpid()), installed.root.string(), installed.program,
                              std::to_string(wait.count())},
                             ends[0], true);
    ::close(ends[0]);
    if (!pid) {
        ::close(ends[1]);
        return common::fail("watch", pid.error());
    }
    return std::optional<pid_t>(*pid);
}

common::Result<pid_t> spawn_program(const std::vector<std::string>& args, int stdin_fd, bool own_session) {
    if (args.empty()) return common::fail("no program");
    // The copy gives posix_spawn writable char pointers without touching the caller's strings.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn does no PATH lookup, so args[0] must be a path.
    int code = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0) return common::fail(common::os_error_text(code));
    return pid;
}

common::Result<void> remove_leftovers(const InstalledTree& installed) {
    auto current = read_tree_link(installed.root, "current");
    if (!current) return common::fail("clean", current.error());
    auto named = read_tree_link(installed.root, "previous");
    std::optional<std::string> previous = named ? std::optional<std::string>(*named) : std::nullopt;
    bool removed = false;
    // An empty optional never equals a string, so only a readable "previous" naming the current
    // tree is unlinked here.
    if (previous == *current) {  // a link step killed between its two renames
        if (::unlink((installed.root / "previous").c_str()) != 0) return os_fail("clean", errno);
        previous.reset();
        removed = true;
    }
    // Only what killed installs and takes recorded goes; never a tree a link
    // names or this program runs from. Every record here names something in
    // this folder, maybe by another path to it (a bind mount): the name decides.
    common::remove_made_leftovers(made_records(installed.root), [&](const fs::path& path) {
        const std::string name = path.filename().string();
        // The callback answers true for a record whose file name is the current tree, the previous
        // tree or the running tree.
        return name == *current || name == previous || name == installed.tree;
    });
    // The folder is synced only when this call unlinked "previous" itself.
    if (removed) TRY(common::sync_folder(installed.root));
    return {};
}

common::Result<void> clean_install_folder(const InstalledTree& installed) {
    common::OwnedFd folder(::open(installed.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return os_fail("clean", errno);
    // Any flock failure returns success without cleaning. On success the lock stays held through
    // remove_leftovers until the folder descriptor closes at return.
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return {};  // an install runs: it cleans
    return remove_leftovers(installed);
}

}  // namespace app
