#pragma once
// A child of a test that the test reads and kills: the test program again,
// running one test that acts only in such a child (QF_TEST_CHILD is set), its
// standard output read line by line. Killed with SIGKILL when dropped.
//
// The seccomp helpers cut the calling process short where a test wants it:
// killed by the kernel at its first use of a system call (no handler, no
// clean-up runs, as with kill -9), or with flock always answering success, as
// on shares whose locks are not shared.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/test_child.h"

namespace qf_test {

class ChildProcess {
public:
    // Starts "Suite.Name" in a child with this environment and the given "KEY=value" entries.
    ChildProcess(const std::string& test, const std::vector<std::string>& env) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        m_out = fds[0];
        m_pid = start_test_child(test, env, fds[1]);
        ::close(fds[1]);
    }
    ~ChildProcess() {
        kill();
        if (m_out >= 0) ::close(m_out);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The child's next line of output; none when it ended first or after ten minutes.
    std::optional<std::string> line() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        for (;;) {
            if (size_t end = m_text.find('\n'); end != std::string::npos) {
                std::string found = m_text.substr(0, end);
                m_text.erase(0, end + 1);
                return found;
            }
            if (m_out < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            m_text.append(buffer, size_t(n));
        }
    }

    // Waits for the child's end: its exit code, or 128 + the signal that ended it.
    int wait() {
        int status = 0;
        while (m_pid > 0 && ::waitpid(m_pid, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        m_pid = -1;
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }

    // kill -9, and the end reaped.
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        wait();
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

inline bool install_seccomp(std::vector<sock_filter> filter) {
    filter.insert(filter.begin(), BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// This process is killed at its first use of any of the calls.
inline bool kill_at_calls(const std::vector<int>& calls) {
    std::vector<sock_filter> filter;
    for (int call : calls) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    }
    return install_seccomp(filter);
}

// Every flock of this process succeeds without locking anything.
inline bool flock_always_succeeds() {
    return install_seccomp({BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_flock, 0, 1),
                            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0)});
}

}  // namespace qf_test
