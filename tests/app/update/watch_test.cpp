#include "app/update/updater_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/update/updater_links.h"
#include "update_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qf_update_test;

// An install folder right after an install: "current" names the new tree,
// "previous" the old one. Each tree's program is a script that tells a pipe
// what it did.
class Watcher : public testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("qf-watch-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        fifo = root / ".said";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Open for reading and writing: no end of file between two scripts.
        said_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        program("old", "echo old >> " + quote(fifo));
        fs::create_symlink("old", root / "previous");
        fs::create_symlink("new", root / "current");
    }
    void TearDown() override {
        ::close(said_fd);
        fs::remove_all(root);
    }
    void program(const std::string& tree, const std::string& body) {
        write_file(root / tree / "bin" / "quillfen-desktop", "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    }
    // Runs the watcher as the old program leaves it: it starts nothing before
    // the old program's end (the pipe's write end closing).
    int watch(int seconds) {
        int pipe_fds[2];
        EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
        std::string path = QF_BINARY_DIR "/quillfen-update-watch", root_text = root.string(),
                    name = "quillfen-desktop", wait = std::to_string(seconds);
        char* argv[] = {path.data(), root_text.data(), name.data(), wait.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[0]);
        EXPECT_EQ(said(std::chrono::milliseconds(300)), "");  // still waiting for the old program
        ::close(pipe_fds[1]);
        int status = -1;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // What the programs said until lines came or the time ran out.
    std::string said(std::chrono::milliseconds limit, size_t lines = 1) {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{said_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[256];
            ssize_t n = ::read(said_fd, buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

    fs::path root, fifo;
    int said_fd = -1;
};

TEST_F(Watcher, LeavesTheNewTreeWhenItsProgramReports) {
    // The new program takes "previous" once its window is up.
    program("new", "mv " + quote(root / "previous") + " " + quote(root / ".taken") + "\necho new >> " + quote(fifo));
    EXPECT_EQ(watch(60), 0);
    EXPECT_EQ(said(std::chrono::seconds(60)), "new\n");
    EXPECT_EQ(*app::read_tree_link(root, "current"), "new");
    EXPECT_TRUE(fs::exists(root / "old"));
    EXPECT_EQ(said(std::chrono::milliseconds(300)), "");  // the old program was not started
}

TEST_F(Watcher, PutsThePreviousTreeBackWhenTheNewProgramFails) {
    struct Case {
        const char* name;
        std::string body;
        int wait;
        std::string said;
    } cases[] = {
        {"ends at once", "echo new-ended >> " + quote(fifo.string()) + "\nexit 1", 60, "new-ended\nold\n"},
        {"never reports", "echo new-hangs >> " + quote(fifo.string()) + "\nexec sleep 600", 1, "new-hangs\nold\n"},
        {"cannot start", "", 60, "old\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root / "previous");
        fs::remove(root / "current");
        fs::create_symlink("old", root / "previous");
        fs::create_symlink("new", root / "current");
        program("new", c.body);
        if (c.body.empty()) fs::permissions(root / "new" / "bin" / "quillfen-desktop", fs::perms(0644));
        EXPECT_EQ(watch(c.wait), 0);
        EXPECT_EQ(said(std::chrono::seconds(60), static_cast<size_t>(std::count(c.said.begin(), c.said.end(), '\n'))),
                  c.said);
        EXPECT_EQ(*app::read_tree_link(root, "current"), "old");
        EXPECT_FALSE(fs::is_symlink(root / "previous"));
        EXPECT_FALSE(fs::exists(root / "new"));  // the failed tree is gone
    }
}

}  // namespace
