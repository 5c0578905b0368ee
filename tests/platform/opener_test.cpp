/*
 * Checks that web links, mail addresses and folders open through GIO with the handler the test
 * desktop set, and that the handler processes get reaped. It also checks that an unknown scheme
 * returns GIO's error. Revealing a file must ask a FileManager1 service on the session bus to
 * select it, or open its folder when no such service is there. The recorder writes each argument
 * it gets to Desktop::log, which every test clears first, so recorded() shows whether a handler
 * ran at all.
 */
#include "platform/opener.h"

#include <dirent.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/main_thread.h"

#include "command_output.h"
#include "desktop_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::Desktop;
using platform::recorded;
using platform::wait_recorded;

// Children of this process that exited and were never waited for.
int zombie_children() {
    // Each /proc entry's stat line gives the state letter and the parent pid after the command
    // name. Entries that are not processes have no stat file and are skipped.
    int zombies = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        // The command name sits in parentheses and may hold spaces or ')', so the last ')' marks
        // its end. paren + 2 skips that parenthesis and the space before the state letter.
        size_t paren = text.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(text.substr(paren + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (ppid == ::getpid() && state == 'Z') ++zombies;
    }
    if (proc) ::closedir(proc);
    return zombies;
}

class Opener : public testing::Test {
protected:
    void SetUp() override { fs::remove(Desktop::log); }
};

TEST_F(Opener, OpensLinksAndFoldersWithTheDefaultHandlerAndReapsIt) {
    struct Case {
        std::string uri, expected;
    };
    fs::path folder = Desktop::root / "a folder";
    fs::create_directories(folder);
    for (const Case& c : {Case{"https://example.com/x?y=1", "https://example.com/x?y=1\n"},
                          Case{"mailto:support@quillfen.example?subject=Hi", "mailto:support@quillfen.example?subject=Hi\n"},
                          Case{platform::file_uri(folder), folder.string() + "\n"}}) {
        SCOPED_TRACE(c.uri);
        fs::remove(Desktop::log);
        ASSERT_TRUE(platform::open_default(c.uri).has_value());
        EXPECT_EQ(wait_recorded(), c.expected);
    }
    // GIO reaps a spawned handler from a child watch on the main context. The loop therefore
    // iterates the context until no zombie child remains or about two seconds have passed.
    for (int i = 0; i < 100 && zombie_children() > 0; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(zombie_children(), 0);
}

TEST_F(Opener, AKindWithoutHandlerIsTheSystemsError) {
    auto opened = platform::open_default("ftp://example.com/file");
    ASSERT_FALSE(opened.has_value());
    EXPECT_FALSE(opened.error().empty());  // GIO's own words
    EXPECT_EQ(recorded(), "");
}

TEST_F(Opener, RevealWithoutFileManagerOpensTheFolder) {
    fs::path file = Desktop::root / "clip one.mxf";
    std::ofstream(file) << "x";
    ASSERT_TRUE(platform::reveal_file(file).has_value());
    // With no FileManager1 name on the test's session bus, the file's folder is opened, and the
    // recorder gets the folder's path.
    EXPECT_EQ(wait_recorded(), Desktop::root.string() + "\n");
}

TEST_F(Opener, RevealAsksTheFileManagerToSelectTheFile) {
    ASSERT_GT(Desktop::bus_pid, 0);
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-m"), const_cast<char*>("dbusmock"),
                    const_cast<char*>("org.freedesktop.FileManager1"), const_cast<char*>("/org/freedesktop/FileManager1"),
                    const_cast<char*>("org.freedesktop.FileManager1"), nullptr};
    pid_t mock = -1;
    ASSERT_EQ(posix_spawn(&mock, "/usr/bin/python3", nullptr, nullptr, argv, environ), 0);
    ASSERT_EQ(std::system("gdbus wait --session --timeout 20 org.freedesktop.FileManager1"), 0);
    std::string mock_call = "gdbus call --session --dest org.freedesktop.FileManager1 --object-path "
                            "/org/freedesktop/FileManager1 --method org.freedesktop.DBus.Mock.";
    // The mock service starts with no methods. ShowItems is added taking an array of strings and a
    // string and returning nothing, and GetCalls later lists what it received.
    ASSERT_EQ(std::system((mock_call + "AddMethod '' ShowItems 'ass' '' '' >/dev/null").c_str()), 0);

    // A non-ASCII name checks that the URI sent matches the one file_uri makes.
    fs::path file = Desktop::root / "clip é.mxf";
    std::ofstream(file) << "x";
    ASSERT_TRUE(platform::reveal_file(file).has_value());
    std::string calls;
    for (int i = 0; i < 500 && calls.find("ShowItems") == std::string::npos; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        calls = platform::command_output(mock_call + "GetCalls");
    }
    // ShowItems must receive a one-element list with the file's URI, followed by an empty startup
    // id.
    EXPECT_NE(calls.find("'ShowItems', [<['" + platform::file_uri(file) + "']>, <''>]"), std::string::npos) << calls;
    // A few more iterations give a late folder open time to reach the recorder before the check
    // that nothing was recorded.
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(recorded(), "");  // the folder was not opened as well
    ::kill(mock, SIGTERM);
    ::waitpid(mock, nullptr, 0);
}

}  // namespace
