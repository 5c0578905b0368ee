#include "app/update/updater_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/update/updater_links.h"
#include "app/update/updater_tree.h"
#include "update_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qf_update_test;
using namespace std::chrono_literals;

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
        fs::create_symlink(fresh, root / "current");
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

    // The program of the new tree starts the watcher itself, then stays until killed.
    pid_t start_watched(std::chrono::seconds wait) {
        fs::create_directories(root / fresh / "bin");
        fs::copy_file(QF_BINARY_DIR "/quillfen-update-watch", root / fresh / "bin" / "quillfen-update-watch",
                      fs::copy_options::overwrite_existing);
        int ready[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            auto watched = app::watch_first_start({root, fresh, "quillfen-desktop"}, wait);
            if (!watched || !*watched) ::_exit(1);
            (void)!::write(ready[1], "w", 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char started = 0;
        EXPECT_EQ(::read(ready[0], &started, 1), 1);  // the watcher runs
        ::close(ready[0]);
        return pid;
    }
    void relink() {
        fs::remove(root / "previous");
        fs::remove(root / "current");
        fs::create_symlink("old", root / "previous");
        fs::create_symlink(fresh, root / "current");
    }

    const std::string fresh = "quillfen-0.3.6-Ab12Cd";  // as an update names the tree it unpacks
    fs::path root, fifo;
    int said_fd = -1;
};

TEST_F(Watcher, LeavesTheNewTreeWhenItsProgramReports) {
    // The new program takes "previous" once its window is up.
    program(fresh, "mv " + quote(root / "previous") + " " + quote(root / ".taken") + "\necho new >> " + quote(fifo));
    EXPECT_EQ(watch(60), 0);
    EXPECT_EQ(said(std::chrono::seconds(60)), "new\n");
    EXPECT_EQ(*app::read_tree_link(root, "current"), fresh);
    EXPECT_TRUE(fs::exists(root / "old"));
    EXPECT_EQ(said(std::chrono::milliseconds(300)), "");  // the old program was not started
    EXPECT_TRUE(app::rolled_back_versions(root).empty());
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
        relink();
        program(fresh, c.body);
        if (c.body.empty()) fs::permissions(root / fresh / "bin" / "quillfen-desktop", fs::perms(0644));
        EXPECT_EQ(watch(c.wait), 0);
        EXPECT_EQ(said(std::chrono::seconds(60), static_cast<size_t>(std::count(c.said.begin(), c.said.end(), '\n'))),
                  c.said);
        EXPECT_EQ(*app::read_tree_link(root, "current"), "old");
        EXPECT_FALSE(fs::is_symlink(root / "previous"));
        EXPECT_FALSE(fs::exists(root / fresh));  // the failed tree is gone
        EXPECT_EQ(app::rolled_back_versions(root), std::vector<std::string>{"0.3.6"});  // and its version remembered
    }
}

// A new program started any other way than through the watcher (by its path,
// from a launcher) has its first start watched all the same, by the watcher
// it starts; one watcher a start.
TEST_F(Watcher, TheNewProgramStartedByItsPathIsWatchedToo) {
    struct Case {
        const char* name;
        std::chrono::seconds wait;
        bool reports, killed, other_watcher;
        std::string said;
    } cases[] = {
        {"ends before its window", 60s, false, true, false, "old\n"},
        {"shows no window in time", 1s, false, false, false, "old\n"},
        {"shows its window", 60s, true, true, false, ""},
        {"watched by another", 1s, false, true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relink();
        fs::remove(root / ".rolled-back");
        int held = ::open((root / "old").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (c.other_watcher) {
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        }
        pid_t pid = start_watched(c.wait);
        if (c.reports) {
            std::this_thread::sleep_for(300ms);  // the watcher is set up by then, or finds "previous" gone
            fs::rename(root / "previous", root / ".taken");
        }
        if (c.killed) ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);  // the time limit kills it otherwise
        EXPECT_EQ(said(c.said.empty() ? 2000ms : 60000ms), c.said);
        ::close(held);
        bool rolled_back = !c.said.empty();
        EXPECT_EQ(*app::read_tree_link(root, "current"), rolled_back ? "old" : fresh);
        EXPECT_EQ(fs::exists(root / fresh), !rolled_back);
        EXPECT_EQ(app::rolled_back_versions(root).size(), rolled_back ? 1u : 0u);
        fs::remove(root / ".taken");
    }
}

// The new program installs a newer release during its watched first start (as
// a release without the wait for its window did): "current" names the newer
// tree and "previous" the new one. The watcher sees the new program end or
// its time run out, and leaves the install alone: nothing is put back,
// remembered, removed or started.
TEST_F(Watcher, AnInstallDuringTheWatchedStartIsLeftAlone) {
    const std::string newer = "quillfen-0.3.7-Ef34Gh";
    program(newer, "echo newer >> " + quote(fifo));
    auto installs = [&](const std::string& then) {
        return "ln -s " + fresh + " " + quote(root / ".p") + " && mv -T " + quote(root / ".p") + " " +
               quote(root / "previous") + "\nln -s " + newer + " " + quote(root / ".c") + " && mv -T " +
               quote(root / ".c") + " " + quote(root / "current") + "\necho installed >> " + quote(fifo) + "\n" + then;
    };
    struct Case {
        const char* name;
        std::string then;
        int wait;
    } cases[] = {
        {"then ends", "exit 1", 60},
        {"then shows no window", "echo $$ > " + quote(root / ".pid") + "\nexec sleep 600", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relink();
        fs::remove(root / ".rolled-back");
        program(fresh, installs(c.then));
        EXPECT_EQ(watch(c.wait), 0);
        EXPECT_EQ(said(std::chrono::seconds(60)), "installed\n");
        EXPECT_EQ(*app::read_tree_link(root, "current"), newer);
        EXPECT_EQ(*app::read_tree_link(root, "previous"), fresh);
        EXPECT_TRUE(fs::exists(root / fresh));
        EXPECT_TRUE(fs::exists(root / "old"));
        EXPECT_FALSE(fs::exists(root / ".rolled-back"));
        EXPECT_EQ(said(std::chrono::milliseconds(500)), "");  // neither the old program nor the newer one started
        if (fs::exists(root / ".pid")) {  // still running: the newer tree's own watcher is its business
            ::kill(std::stoi(read_file(root / ".pid")), SIGKILL);
            fs::remove(root / ".pid");
        }
    }
}

}  // namespace
