#include "app/update/updater_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

Outcome wait_for_report(int inotify_fd, int pid_fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Outcome::timed_out;
        pollfd fds[] = {{inotify_fd, POLLIN, 0}, {pid_fd, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
        if (n < 0 && errno != EINTR) return Outcome::timed_out;
        if (n <= 0) continue;
        if ((fds[0].revents & POLLIN) && previous_taken(inotify_fd)) return Outcome::reported;
        if (pid_fd >= 0 && fds[1].revents) return Outcome::ended;
    }
}

// The new program failed: back to the previous tree, unless the new one took
// "previous" after all (then it runs and stays).
int fall_back(const WatchRequest& request, pid_t pid, const std::string& failed_tree) {
    auto restored = restore_previous(request.root);
    if (!restored) {
        report("restore the previous tree: " + restored.error());
        return 1;
    }
    if (!*restored) return 0;
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (auto removed = remove_tree(request.root, failed_tree); !removed)
        report("remove " + failed_tree + ": " + removed.error());
    return start(program_of(request)) ? 0 : 1;
}

}  // namespace

int watch_update(const WatchRequest& request) {
    wait_for_old_program();
    auto new_tree = read_tree_link(request.root, "current");
    if (!new_tree) {
        report("current: " + new_tree.error());
        return 1;
    }
    int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd < 0 ||
        ::inotify_add_watch(inotify_fd, request.root.c_str(), IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR) < 0) {
        report("watch " + request.root.string() + ": " + common::os_error_text(errno));
        return start(program_of(request)) ? 0 : 1;
    }
    // Nothing awaits a first start: a plain restart.
    if (::access((request.root / "previous").c_str(), F_OK) != 0) return start(program_of(request)) ? 0 : 1;
    auto deadline = Clock::now() + request.wait;
    auto pid = start(program_of(request));
    if (!pid) return fall_back(request, -1, *new_tree);
    // Through syscall(): glibc 2.36's header lacks C linkage for C++.
    int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));  // without it, only the time limit ends the wait
    if (wait_for_report(inotify_fd, pid_fd, deadline) == Outcome::reported) return 0;
    return fall_back(request, *pid, *new_tree);
}

}  // namespace app
