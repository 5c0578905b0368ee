#pragma once
// A second process of a test: the test program started again to run one test
// of its own, which acts only in such a child (elsewhere it skips). For tests
// of two processes of the program sharing one data folder.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qf_test {

// Whether this process is a child started by start_test_child.
inline bool in_test_child() { return std::getenv("QF_TEST_CHILD") != nullptr; }

// Starts the test program again, running only the test named "Suite.Name",
// with this process's environment and the given "KEY=value" entries; with
// `out`, the child's standard output goes to that descriptor. -1 when it
// could not start.
inline pid_t start_test_child(const std::string& test, const std::vector<std::string>& env, int out = -1) {
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=" + test;
    // getenv takes the first match: the given entries go before the inherited ones.
    std::vector<std::string> entries = env;
    entries.emplace_back("QF_TEST_CHILD=1");
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    return spawned == 0 ? pid : -1;
}

// The child's exit code (0 when its test passed); -1 when a signal ended it.
inline int wait_test_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qf_test
