// One program for the tests that need a desktop session (run under
// xvfb-run and dbus-run-session): the status-bar item read over the bus,
// and the menu's shortcuts pressed as real key events.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/main_thread.h"
#include "session.h"

namespace session {

const std::string& self_path() {
    static const std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
    return path;
}

}  // namespace session

int main(int argc, char** argv) {
    (void)session::self_path();
    if (argc > 1 && std::strcmp(argv[1], "--tray-child") == 0) return session::run_tray_child();

    testing::InitGoogleTest(&argc, argv);
    namespace fs = std::filesystem;
    fs::path home = fs::temp_directory_path() / ("qf-session-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    // Children inherit these: their settings, icon and accessibility bus stay out of the user's.
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("no display: run under xvfb-run\n", stderr);
        return 1;
    }
    platform::mark_main_thread();
    int status = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return status;
}
