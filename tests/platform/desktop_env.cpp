/*
 * Sets up one private desktop for every platform test, under a temporary folder named after the
 * process id. It holds a recorder entry that is the default for https, mailto and folders, plus
 * its own XDG folders and a session D-Bus daemon. Recorder scripts append each argument they get
 * as a line to a log. wait_recorded pumps GLib's default context and polls that log until a
 * complete line has arrived.
 */
#include "desktop_env.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_output.h"
#include "platform/main_thread.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class DesktopEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // root refers to the shared static, so this assignment sets the folder that every test
        // reads.
        fs::path& root = Desktop::root;
        root = fs::temp_directory_path() / ("qf-desktop-" + std::to_string(::getpid()));
        // Clears anything left by an earlier run that had the same process id.
        fs::remove_all(root);
        fs::create_directories(root / "data" / "applications");
        fs::create_directories(root / "config");
        Desktop::log = root / "opened.log";
        write_recorder(root / "recorder.sh", Desktop::log);
        // %u hands the single opened address to the recorder script.
        std::ofstream(root / "data" / "applications" / "qf-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << (root / "recorder.sh").string()
            << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;\n";
        std::ofstream(root / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=qf-recorder.desktop\n"
            << "x-scheme-handler/mailto=qf-recorder.desktop\ninode/directory=qf-recorder.desktop\n";
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", "/usr/share", 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        // The daemon prints its address on the first line and its pid on the second. If no newline
        // comes back, neither the bus address nor bus_pid is set.
        std::string started = command_output("dbus-daemon --session --fork --print-address=1 --print-pid=1");
        size_t line = started.find('\n');
        if (line != std::string::npos) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", started.substr(0, line).c_str(), 1);
            Desktop::bus_pid = std::stoi(started.substr(line + 1));
        }
        mark_main_thread();
    }
    void TearDown() override {
        // The daemon is killed only if a pid was read.
        if (Desktop::bus_pid > 0) ::kill(Desktop::bus_pid, SIGTERM);
        fs::remove_all(Desktop::root);
    }
};

// Registering during static initialization makes gtest run SetUp before any test.
const auto* desktop = testing::AddGlobalTestEnvironment(new DesktopEnvironment);

}  // namespace

void write_recorder(const std::filesystem::path& path, const std::filesystem::path& log) {
    // printf '%s\n' "$@" writes each argument on its own line, and >> appends, so repeated
    // launches add up in the log.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
    // Gives the owner all rights and leaves none for anyone else.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A log that does not exist yet reads as an empty string.
std::string recorded(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string wait_recorded(const std::filesystem::path& log) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        // FALSE makes each iteration non-blocking, so every pending GLib event is dispatched and
        // then the loop goes on polling.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::string text = recorded(log);
        // A trailing newline marks a line the recorder has finished writing.
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After 20 s, whatever is in the log is returned, possibly an empty or partial line.
    return recorded(log);
}

}  // namespace platform
