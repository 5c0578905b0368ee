/*
 * Runs the index tool as a child process through posix_spawn, with no shell. The name is escaped
 * for plocate, stdin and stderr go to /dev/null, and stdout is read through a pipe to its end
 * before the child is reaped. Only a failure to spawn or to read is an error.
 */
#include "platform/file_index.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"

extern char** environ;

namespace platform {
namespace {

// plocate treats a name holding *, ? or [ as a pattern; a backslash keeps each literal.
std::string literal_pattern(std::string_view name) {
    std::string out;
    for (char c : name) {
        // "a*b" becomes "a\*b"; a backslash in the name is doubled the same way.
        if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::vector<std::string> file_index_command() { return {"/usr/bin/plocate", "-i", "-b", "--"}; }

common::Result<std::string> run_file_index(const std::vector<std::string>& command, std::string_view name) {
    if (command.empty()) return common::fail("no index tool");
    std::vector<std::string> args = command;
    args.push_back(literal_pattern(name));
    std::vector<char*> argv;
    // argv points into args, which stays unchanged until the spawn is done.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps the read end out of the child; the dup2 copy on descriptor 1 does not carry
    // the flag, so the child can still write.
    if (::pipe2(out, O_CLOEXEC) != 0) return common::fail(common::os_error_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // posix_spawn does not search PATH, so command[0] has to be a full path.
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns its error number instead of setting errno.
    if (spawned != 0) {
        ::close(out[0]);
        return common::fail(common::os_error_text(spawned));
    }

    std::string text;
    int read_error = 0;
    char buffer[64 * 1024];
    // End of file comes only once the child's stdout closes, because the parent's write end was
    // closed right after spawning.
    for (;;) {
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            read_error = errno;
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status;
    // The child is reaped even after a read error; its exit status is not looked at.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (read_error) return common::fail(common::os_error_text(read_error));
    return text;
}

}  // namespace platform
