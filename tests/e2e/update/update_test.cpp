// The installed tree, end to end: installed into a temporary prefix, copied to
// a fresh folder, started there, updated by its own update loop from a signed
// package of a newer tree on an https site on 127.0.0.1, and running again
// from the new tree. Runs under xvfb-run and dbus-run-session.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/update/updater_links.h"
#include "app/update/update_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qf_update_test;
using namespace std::chrono_literals;

fs::path home;
fs::path installed, copy;  // the prefix cmake installed into, and its copy

// The run path entries of every ELF file under a folder, by file.
std::vector<std::pair<fs::path, std::vector<std::string>>> run_paths(const fs::path& folder) {
    std::vector<std::pair<fs::path, std::vector<std::string>>> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        char magic[4] = {};
        in.read(magic, 4);
        if (std::string_view(magic, 4) != "\x7f" "ELF") continue;
        std::string dynamic = run("readelf -d " + quote(entry.path()));
        std::vector<std::string> entries;
        static const std::regex line(R"(\((RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\])");
        for (std::sregex_iterator m(dynamic.begin(), dynamic.end(), line), end; m != end; ++m) {
            std::string list = (*m)[2];
            size_t start = 0;
            for (;;) {
                size_t colon = list.find(':', start);
                entries.push_back(list.substr(start, colon - start));
                if (colon == std::string::npos) break;
                start = colon + 1;
            }
        }
        out.emplace_back(entry.path(), entries);
    }
    return out;
}

// Waits for a change under the folder until ready() holds, or the time is up.
bool wait_in(const fs::path& folder, const std::function<bool()>& ready, std::chrono::seconds limit) {
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool done = ready();
    while (!done && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1000);
        char buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        done = ready();
    }
    ::close(fd);
    return done;
}

// The processes whose program is this file.
std::vector<pid_t> processes_of(const fs::path& program) {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) == program) pids.push_back(std::stoi(name));
    }
    return pids;
}

pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env_text = extra_env;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env, argv;
    for (auto& text : env_text) env.push_back(text.data());
    env.push_back(nullptr);
    std::vector<std::string> copy_args = args;
    for (auto& a : copy_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()), 0);
    return pid;
}

TEST(InstalledTree, EveryRunPathIsRelativeToTheFile) {
    auto found = run_paths(copy);
    std::set<std::string> files;
    for (const auto& [file, entries] : found) {
        files.insert(file.filename());
        for (const auto& entry : entries) {
            SCOPED_TRACE(file.string());
            EXPECT_TRUE(entry.starts_with("$ORIGIN")) << "run path entry '" << entry << "'";
        }
    }
    for (const char* name : {"quillfen-desktop", "quillfen-update-watch", "libqfwhisper.so.1", "libwhisper.so.1",
                             "libggml.so.0", "libggml-base.so.0", "libggml-cpu.so.0", "libavcodec.so.59",
                             "libavformat.so.59", "libavutil.so.57", "libavfilter.so.8", "libswscale.so.6",
                             "libswresample.so.4", "libquillfen-web-extension.so"})
        EXPECT_TRUE(files.count(name)) << name;
    for (const char* name : {"app.quillfen.desktop.desktop", "app.quillfen.desktop.png", "licences.json"}) {
        bool there = false;
        for (const auto& entry : fs::recursive_directory_iterator(copy / "current" / ""))
            there = there || entry.path().filename() == name;
        EXPECT_TRUE(there) << name;
    }
    fs::path doc = copy / "current" / "share" / "doc" / "quillfen-desktop";
    auto licences = nlohmann::json::parse(read_file(doc / "licences.json"));
    EXPECT_TRUE(licences["crates"].is_array());
}

TEST(InstalledTree, TheCopyPassesTheEngineCheck) {
    auto report = nlohmann::json::parse(run(quote(copy / "current" / "bin" / "quillfen-desktop") + " --engine-check"));
    EXPECT_EQ(report["lgpl"], true);
}

TEST(InstalledTree, UpdatesItselfToANewerTreeAndRunsIt) {
    Keys keys = make_keys(home / "keys");

    // The newer tree: the same programs, with a mark of their own.
    fs::path site = home / "site";
    fs::create_directories(site);
    run("cp -a " + quote(copy / "quillfen-0.3.5") + " " + quote(home / "newer"));
    write_file(home / "newer" / "share" / "doc" / "quillfen-desktop" / "release", "0.3.6");
    make_package(home / "newer", site / "package.tar.gz");

    std::string command = "exec /usr/bin/python3 " + quote(QF_SOURCE_DIR "/tests/e2e/update/update_site.py") + " " +
                          quote(home / "cert.pem") + " " + quote(home / "key.pem") + " " + quote(site);
    FILE* server = ::popen(command.c_str(), "r");
    int port = 0;
    ASSERT_TRUE(server && std::fscanf(server, "%d", &port) == 1);
    std::string origin = "https://127.0.0.1:" + std::to_string(port);
    write_file(site / "latest.json", sign_package(keys, site / "package.tar.gz", "0.3.6", origin + "/package.tar.gz"));

    fs::path program = copy / "current" / "bin" / "quillfen-desktop-testsite";
    pid_t first = start({program.string()},
                        {"QF_TEST_SITE_ORIGIN=" + origin, "QF_TEST_SITE_CERT=" + (home / "cert.pem").string(),
                         "QF_TEST_UPDATER_PUBKEY=" + keys.pubkey, "XDG_DATA_HOME=" + (home / "data").string(),
                         "XDG_CACHE_HOME=" + (home / "cache").string(),
                         "XDG_CONFIG_HOME=" + (home / "config").string()});

    // Installed, restarted, and the new program's first window dropped the old tree.
    std::string newer;
    bool updated = wait_in(copy, [&] {
        auto current = app::read_tree_link(copy, "current");
        if (!current || !current->starts_with("quillfen-0.3.6-")) return false;
        newer = *current;
        return !fs::exists(copy / "previous") && !fs::exists(copy / "quillfen-0.3.5");
    }, 240s);
    int status = -1;
    ::waitpid(first, &status, 0);  // the old program ended itself
    ASSERT_TRUE(updated) << "current: " << newer;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(copy / newer / "share" / "doc" / "quillfen-desktop" / "release"), "0.3.6");

    // The program runs from the new tree, with its libraries from there.
    auto pids = processes_of(copy / newer / "bin" / "quillfen-desktop-testsite");
    ASSERT_EQ(pids.size(), 1u);
    std::string maps = read_file("/proc/" + std::to_string(pids[0]) + "/maps");
    fs::path lib = copy / newer / "lib";
    for (const char* name : {"libavcodec.so.59", "libavformat.so.59", "libavutil.so.57", "libswscale.so.6",
                             "libswresample.so.4", "libavfilter.so.8", "libwhisper.so.1", "libggml.so.0",
                             "libggml-base.so.0", "libggml-cpu.so.0", "libqfwhisper.so.1"}) {
        SCOPED_TRACE(name);
        std::istringstream lines(maps);
        bool inside = false, elsewhere = false;
        for (std::string line; std::getline(lines, line);) {
            if (!line.ends_with(std::string("/") + name)) continue;
            (line.ends_with((lib / name).string()) ? inside : elsewhere) = true;
        }
        EXPECT_TRUE(inside);
        EXPECT_FALSE(elsewhere);
    }

    int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pids[0], 0));
    ::kill(pids[0], SIGTERM);
    pollfd gone{pid_fd, POLLIN, 0};
    ::poll(&gone, 1, 30'000);
    ::close(pid_fd);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    home = fs::temp_directory_path() / ("qf-update-e2e-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    installed = home / "installed";
    copy = home / "copy";
    std::string cmake = "cmake --install " + quote(QF_BINARY_DIR) + " --prefix " + quote(installed) + " --strip";
    run(cmake + " >/dev/null");
    run(cmake + " --component testsite >/dev/null");
    run("cp -a " + quote(installed) + " " + quote(copy));
    fs::remove_all(installed);  // the copy must not lean on the first place
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "-keyout " + quote(home / "key.pem") + " -out " + quote(home / "cert.pem") + " 2>/dev/null");
    int status = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    std::fflush(nullptr);
    std::_Exit(status);  // the site server ends with its parent
}
