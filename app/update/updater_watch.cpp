#include "app/update/updater_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "app/update/updater_links.h"
#include "common/text.h"

extern char** environ;

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

void report(const std::string& text) { std::fprintf(stderr, "quillfen-update-watch: %s\n", text.c_str()); }

// Standard input is a pipe whose other end only the old program held.
void wait_for_old_program() {
    std::array<char, 64> buffer{};
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

std::optional<pid_t> start(const std::filesystem::path& program) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    int code = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0) {
        report("start " + path + ": " + common::os_error_text(code));
        return std::nullopt;
    }
    return pid;
}

std::filesystem::path program_of(const WatchRequest& request) {
    return request.root / "current" / "bin" / request.program;
}

// True when "previous" went away: the new program took it, its window is up.
bool previous_taken(int inotify_fd) {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    ssize_t n = ::read(inotify_fd, buffer.data(), buffer.size());
    for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (event->len > 0 && std::string_view(event->name) == "previous") return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return false;
}

enum class Outcome { reported, ended, timed_out };

// end_fd becomes readable when the new program ends: its pidfd, or a pipe
// only it writes to.
Outcome wait_for_report(int inotify_fd, int end_fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Outcome::timed_out;
        pollfd fds[] = {{inotify_fd, POLLIN, 0}, {end_fd, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
        if (n < 0 && errno != EINTR) return Outcome::timed_out;
        if (n <= 0) continue;
        if ((fds[0].revents & POLLIN) && previous_taken(inotify_fd)) return Outcome::reported;
        if (end_fd >= 0 && fds[1].revents) return Outcome::ended;
    }
}

// The install folder's lock, as an install holds it until its new tree is
// current (the same lock as lock_install_folder): while it is held here no
// install changes the links. Waits for an install that runs.
common::OwnedFd lock_install_root(const std::filesystem::path& root) {
    common::OwnedFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        report("lock " + root.string() + ": " + common::os_error_text(errno));
        return folder;
    }
    while (::flock(folder.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        report("lock " + root.string() + ": " + common::os_error_text(errno));
        break;
    }
    return folder;
}

// The trees this watcher watches: "current" names the new one, "previous" the one it replaced.
struct Watched {
    std::string new_tree, previous;
};

// The new program failed: back to the previous tree, unless the new one took
// "previous" after all (then it runs and stays), or the links name other
// trees by now (an install made a newer tree current; its start is watched
// by its own watcher). stop ends the new program.
int fall_back(const WatchRequest& request, const Watched& watched, const std::function<void()>& stop) {
    std::optional<std::string> version = update_tree_version(watched.new_tree);
    {
        common::OwnedFd install_lock = lock_install_root(request.root);
        auto current = read_tree_link(request.root, "current");
        auto previous = read_tree_link(request.root, "previous");
        if (!current || *current != watched.new_tree || !previous || *previous != watched.previous) {
            report("the install folder names other trees now: nothing to put back");
            return 0;
        }
        // Remembered first: a watcher killed before the rename must not leave
        // the failed release to be installed again.
        if (version)
            if (auto kept = remember_rolled_back(request.root, *version); !kept)
                report("remember " + *version + ": " + kept.error());
        auto restored = restore_previous(request.root);
        if (!restored) {
            report("restore the previous tree: " + restored.error());
            return 1;
        }
        if (!*restored) {
            if (version)
                if (auto forgot = forget_rolled_back(request.root, *version); !forgot)
                    report("forget " + *version + ": " + forgot.error());
            return 0;
        }
    }
    stop();
    if (auto removed = remove_tree(request.root, watched.new_tree); !removed)
        report("remove " + watched.new_tree + ": " + removed.error());
    return start(program_of(request)) ? 0 : 1;
}

// Ends the program that started this watcher, when it still runs: its end is
// the end of standard input.
void stop_started(pid_t pid, Outcome outcome) {
    if (outcome != Outcome::timed_out) return;  // it ended: the pid may be another process's now
    ::kill(pid, SIGKILL);
    pollfd gone{STDIN_FILENO, POLLIN, 0};
    for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
        if (::poll(&gone, 1, 1000) > 0) return;
    }
}

}  // namespace

int watch_update(const WatchRequest& request) {
    // Started by the old program: it must end first (one instance at a time).
    if (!request.started) wait_for_old_program();
    auto plain = [&] { return request.started ? 0 : (start(program_of(request)) ? 0 : 1); };
    auto new_tree = read_tree_link(request.root, "current");
    if (!new_tree) {
        report("current: " + new_tree.error());
        return 1;
    }
    // Nothing awaits a first start: a plain restart.
    auto previous = read_tree_link(request.root, "previous");
    if (!previous || *previous == *new_tree) return plain();
    // One watcher a start: another one may watch it already.
    auto lock = lock_replaced_tree(request.root, *previous);
    if (!lock) report("lock " + *previous + ": " + lock.error());
    if (!lock || !*lock) return plain();
    int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd < 0 ||
        ::inotify_add_watch(inotify_fd, request.root.c_str(), IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR) < 0) {
        report("watch " + request.root.string() + ": " + common::os_error_text(errno));
        return plain();
    }
    // Watched from here on: the new program may have reported before.
    auto still = read_tree_link(request.root, "previous");
    if (!still || *still != *previous) return plain();
    auto deadline = Clock::now() + request.wait;
    const Watched watched{*new_tree, *previous};

    if (request.started) {
        Outcome outcome = wait_for_report(inotify_fd, STDIN_FILENO, deadline);
        if (outcome == Outcome::reported) return 0;
        return fall_back(request, watched, [&] { stop_started(*request.started, outcome); });
    }
    auto pid = start(program_of(request));
    if (!pid) return fall_back(request, watched, [] {});
    // Through syscall(): glibc 2.36's header lacks C linkage for C++.
    int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));  // without it, only the time limit ends the wait
    if (wait_for_report(inotify_fd, pid_fd, deadline) == Outcome::reported) return 0;
    return fall_back(request, watched, [&] {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
    });
}

}  // namespace app
