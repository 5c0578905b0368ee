// The installed tree, end to end: installed into a temporary prefix, copied to
// a fresh folder, started there, updated by its own update loop from a signed
// package of a newer tree on an https site on 127.0.0.1, and running again
// from the new tree. Runs under xvfb-run and dbus-run-session.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/update/updater_links.h"
#include "support/eventually.h"
#include "app/update/update_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qf_update_test;
using namespace std::chrono_literals;

fs::path home;
fs::path installed, copy, pristine;  // the prefix cmake installed into, its copy, and one kept as installed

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

// A command line and this process's environment with variables added in front, as exec takes them.
struct ExecLine {
    std::vector<std::string> args, env_text;
    std::vector<char*> argv, env;

    ExecLine(const std::vector<std::string>& command, const std::vector<std::string>& extra_env)
        : args(command), env_text(extra_env) {
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        for (auto& text : env_text) env.push_back(text.data());
        env.push_back(nullptr);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
    }
    ExecLine(const ExecLine&) = delete;
};

pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    ExecLine line(args, extra_env);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, line.argv[0], nullptr, nullptr, line.argv.data(), line.env.data()), 0);
    return pid;
}

// The https update site on 127.0.0.1, serving a folder.
struct Site {
    fs::path folder;
    std::string origin;

    explicit Site(const fs::path& dir) : folder(dir) {
        fs::create_directories(folder);
        std::string command = "exec /usr/bin/python3 " + quote(QF_SOURCE_DIR "/tests/e2e/update/update_site.py") +
                              " " + quote(home / "cert.pem") + " " + quote(home / "key.pem") + " " + quote(folder);
        FILE* server = ::popen(command.c_str(), "r");
        int port = 0;
        EXPECT_TRUE(server && std::fscanf(server, "%d", &port) == 1);
        origin = "https://127.0.0.1:" + std::to_string(port);
    }
    // How often the site was asked for "manifest" or "package".
    int requests(const std::string& what) const {
        std::istringstream lines(read_file(folder / "requests.log"));
        int n = 0;
        for (std::string line; std::getline(lines, line);) n += line == what;
        return n;
    }
};

// The test build's environment against a site, with data of its own under a folder.
std::vector<std::string> program_env(const Site& site, const Keys& keys, const fs::path& data) {
    return {"QF_TEST_SITE_ORIGIN=" + site.origin, "QF_TEST_SITE_CERT=" + (home / "cert.pem").string(),
            "QF_TEST_UPDATER_PUBKEY=" + keys.pubkey, "XDG_DATA_HOME=" + (data / "data").string(),
            "XDG_CACHE_HOME=" + (data / "cache").string(), "XDG_CONFIG_HOME=" + (data / "config").string()};
}

// A prefix as cmake installed it, for one test.
fs::path fresh_prefix(const std::string& name) {
    fs::path prefix = home / name;
    run("cp -a " + quote(pristine) + " " + quote(prefix));
    return prefix;
}

// What an install of tree leaves before its first start is confirmed: a
// copy of 0.3.5 under that name is current, and 0.3.5 previous.
common::Result<void> as_installed(const fs::path& prefix, const std::string& tree) {
    run("cp -a " + quote(prefix / "quillfen-0.3.5") + " " + quote(prefix / tree));
    TRY(app::set_tree_link(prefix, "previous", "quillfen-0.3.5"));
    return app::set_tree_link(prefix, "current", tree);
}

void stop_all(const fs::path& program) {
    for (pid_t pid : processes_of(program)) {
        int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        ::kill(pid, SIGTERM);
        pollfd gone{pid_fd, POLLIN, 0};
        ::poll(&gone, 1, 30'000);
        ::close(pid_fd);
    }
}

// Everything the prefix holds but the program's records, by name ("->" and
// the target for links).
std::string listing(const fs::path& prefix) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(prefix))
        if (e.path() != app::made_records(prefix))
            names.push_back(e.path().filename().string() +
                            (fs::is_symlink(e) ? " -> " + fs::read_symlink(e).string() : std::string()));
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
}

// Starts a program under ptrace and kills it the moment it has started its
// first other process, which runs on untraced: a crash at that point.
pid_t start_killed_after_first_spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    ExecLine line(args, extra_env);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(line.argv[0], line.argv.data(), line.env.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);  // stopped at its exec
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_EXITKILL);
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        int event = status >> 16;
        if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK) {
            unsigned long child = 0;
            ::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
            ::waitpid(static_cast<pid_t>(child), nullptr, __WALL);  // its first stop
            ::ptrace(PTRACE_DETACH, static_cast<pid_t>(child), nullptr, nullptr);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        int signal = event == 0 && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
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
    Site site(home / "site");
    write_file(site.folder / "offer-once", "");
    run("cp -a " + quote(copy / "quillfen-0.3.5") + " " + quote(home / "newer"));
    write_file(home / "newer" / "share" / "doc" / "quillfen-desktop" / "release", "0.3.6");
    make_package(home / "newer", site.folder / "package.tar.gz");
    write_file(site.folder / "latest.json",
               sign_package(keys, site.folder / "package.tar.gz", "0.3.6", site.origin + "/package.tar.gz"));

    fs::path program = copy / "current" / "bin" / "quillfen-desktop-testsite";
    pid_t first = start({program.string()}, program_env(site, keys, home));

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

// A release's first start, watched, finds a newer release on the site: it
// installs that only once its window showed (a failing release must leave its
// watcher the tree to put back), restarts into it, and the newer tree ends
// current, never undone by the first start's watcher.
TEST(InstalledTree, AWatchedFirstStartThatFindsANewerReleaseEndsOnIt) {
    Keys keys = make_keys(home / "keys-watched");
    fs::path prefix = fresh_prefix("watched");
    const std::string first = "quillfen-0.3.6-Ab12Cd";
    ASSERT_TRUE(as_installed(prefix, first));

    Site site(home / "site-watched");
    write_file(site.folder / "offer-once", "");
    fs::path newer_tree = home / "newer-watched";
    run("cp -a " + quote(prefix / "quillfen-0.3.5") + " " + quote(newer_tree));
    write_file(newer_tree / "share" / "doc" / "quillfen-desktop" / "release", "0.3.7");
    make_package(newer_tree, site.folder / "package.tar.gz");
    write_file(site.folder / "latest.json",
               sign_package(keys, site.folder / "package.tar.gz", "0.3.7", site.origin + "/package.tar.gz"));

    auto env = program_env(site, keys, home / "watched-home");
    env.push_back("QF_TEST_UPDATE_PERIOD=2");
    pid_t started = start({(prefix / "current" / "bin" / "quillfen-desktop-testsite").string()}, env);

    std::string newer;
    bool settled = wait_in(prefix, [&] {
        auto current = app::read_tree_link(prefix, "current");
        if (!current || !current->starts_with("quillfen-0.3.7-")) return false;
        newer = *current;
        return !fs::exists(prefix / "previous") && !fs::exists(prefix / first) &&
               processes_of(prefix / newer / "bin" / "quillfen-desktop-testsite").size() == 1;
    }, 240s);
    int status = -1;
    ::waitpid(started, &status, 0);  // the first program ended itself
    EXPECT_TRUE(settled) << listing(prefix);
    EXPECT_EQ(listing(prefix), "current -> " + newer + "\n" + newer + "\n");  // nothing rolled back or left
    EXPECT_EQ(read_file(prefix / newer / "share" / "doc" / "quillfen-desktop" / "release"), "0.3.7");
    EXPECT_EQ(site.requests("package"), 1);
    if (!newer.empty()) stop_all(prefix / newer / "bin" / "quillfen-desktop-testsite");
}

// A release whose program ends at once (it still answers the engine check):
// installed once, put back once by the watcher, and never fetched again by
// the update loop of the program that runs again.
TEST(InstalledTree, ARolledBackReleaseIsNeverInstalledAgain) {
    Keys keys = make_keys(home / "keys-rollback");
    fs::path prefix = fresh_prefix("rollback");
    fs::path broken = home / "broken";
    run("cp -a " + quote(prefix / "quillfen-0.3.5") + " " + quote(broken));
    fs::remove(broken / "bin" / "quillfen-desktop-testsite");
    write_file(broken / "bin" / "quillfen-desktop-testsite",
               "#!/bin/sh\nfor a; do [ \"$a\" = --engine-check ] && exec \"$(dirname \"$0\")/quillfen-desktop\" "
               "--engine-check; done\nexit 1\n",
               fs::perms(0755));
    Site site(home / "site-rollback");
    make_package(broken, site.folder / "package.tar.gz");
    write_file(site.folder / "latest.json",
               sign_package(keys, site.folder / "package.tar.gz", "0.3.6", site.origin + "/package.tar.gz"));

    fs::path program = prefix / "quillfen-0.3.5" / "bin" / "quillfen-desktop-testsite";
    auto env = program_env(site, keys, home / "rollback-home");
    env.push_back("QF_TEST_UPDATE_PERIOD=2");
    pid_t first = start({(prefix / "current" / "bin" / "quillfen-desktop-testsite").string()}, env);

    // Installed, restarted into, put back; then three more passes of the loop.
    bool settled = wait_in(prefix, [&] {
        return read_file(prefix / ".rolled-back") == "0.3.6\n" && site.requests("manifest") >= 4 &&
               processes_of(program).size() == 1;
    }, 240s);
    int status = -1;
    ::waitpid(first, &status, 0);
    EXPECT_TRUE(settled) << listing(prefix) << site.requests("manifest") << " manifest requests";
    EXPECT_EQ(site.requests("package"), 1);
    EXPECT_EQ(listing(prefix), ".rolled-back\ncurrent -> quillfen-0.3.5\nquillfen-0.3.5\n");

    // The user's desktop entry shows the tree's icon, through "current".
    fs::path icon = prefix / "current" / "share" / "icons" / "hicolor" / "128x128" / "apps" /
                    "app.quillfen.desktop.png";
    EXPECT_TRUE(fs::is_regular_file(icon));
    std::string entry = read_file(home / "rollback-home" / "data" / "applications" / "app.quillfen.desktop.desktop");
    EXPECT_NE(entry.find("\nIcon=" + icon.string() + "\n"), std::string::npos) << entry;
    stop_all(program);
}

// An installed update's program started by its path, not through a restart,
// that dies before its window: its tree is put back all the same, the
// previous program runs again, and that release is not installed again.
TEST(InstalledTree, TheNewTreeStartedByItsPathIsPutBackWhenItDies) {
    Keys keys = make_keys(home / "keys-path");
    fs::path prefix = fresh_prefix("path-start");
    const std::string fresh = "quillfen-0.3.7-Ab12Cd";
    ASSERT_TRUE(as_installed(prefix, fresh));
    Site site(home / "site-path");

    fs::path started = prefix / "current" / "bin" / "quillfen-desktop-testsite";
    pid_t crashed = start_killed_after_first_spawn({started.string()}, program_env(site, keys, home / "path-home"));
    ASSERT_GT(crashed, 0);
    fs::path program = prefix / "quillfen-0.3.5" / "bin" / "quillfen-desktop-testsite";
    bool restored = wait_in(prefix, [&] {
        return read_file(prefix / ".rolled-back") == "0.3.7\n" && processes_of(program).size() == 1;
    }, 120s);
    EXPECT_TRUE(restored) << listing(prefix);
    EXPECT_EQ(listing(prefix), ".rolled-back\ncurrent -> quillfen-0.3.5\nquillfen-0.3.5\n");
    stop_all(program);
}

// Starts a program with its standard error stream written to a file.
pid_t start_logged(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                   const fs::path& log) {
    ExecLine line(args, extra_env);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, line.argv[0], &actions, nullptr, line.argv.data(), line.env.data()), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The processes that pid started, and those that they started, and so on.
std::vector<pid_t> descendants_of(pid_t pid) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (process, parent)
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(entry.path() / "stat");
        size_t close = stat.rfind(')');  // the program's name may hold anything
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (fields >> state >> parent) parents.emplace_back(std::stoi(name), parent);
    }
    std::vector<pid_t> found{pid};
    for (size_t i = 0; i < found.size(); ++i)
        for (const auto& [process, parent] : parents)
            if (parent == found[i]) found.push_back(process);
    found.erase(found.begin());
    return found;
}

// The files of that name that some process below pid, but those passed
// over, has mapped, as the kernel names them (links resolved).
std::set<std::string> mapped_below(pid_t pid, const std::string& name, const std::set<pid_t>& passed_over = {}) {
    std::set<std::string> files;
    for (pid_t process : descendants_of(pid)) {
        if (passed_over.count(process)) continue;
        std::istringstream lines(read_file("/proc/" + std::to_string(process) + "/maps"));
        for (std::string line; std::getline(lines, line);) {
            size_t path = line.find('/');
            if (path != std::string::npos && line.ends_with("/" + name)) files.insert(line.substr(path));
        }
    }
    return files;
}

// WebKit takes the name of its extension folder as UTF-8 only: under a
// prefix whose path is not, the program names the folder through a link in
// its data folder, and the page's web process loads the navigation guard
// from the tree, a web process started later too. An extension that cannot
// load is said at start.
TEST(InstalledTree, TheWebProcessLoadsTheNavigationGuardUnderAPrefixThatIsNotUtf8) {
    Keys keys = make_keys(home / "keys-latin1");
    Site site(home / "site-latin1");
    fs::path prefix = fresh_prefix("pr\xe9" "fixe");  // Latin-1, not UTF-8
    fs::path extension = prefix / "quillfen-0.3.5" / "lib" / "web-extensions" / "libquillfen-web-extension.so";
    fs::path program = prefix / "current" / "bin" / "quillfen-desktop-testsite";
    fs::path running = prefix / "quillfen-0.3.5" / "bin" / "quillfen-desktop-testsite";
    auto env = program_env(site, keys, home / "latin1-home");

    fs::path log = home / "latin1.log";
    pid_t pid = start_logged({program.string()}, env, log);
    EXPECT_TRUE(qf_test::eventually([&] { return !mapped_below(pid, extension.filename()).empty(); }, 60s)) << read_file(log);
    EXPECT_EQ(mapped_below(pid, extension.filename()), std::set<std::string>{extension.string()});

    // The link goes while the program runs, and the page's web process ends:
    // the next web process names the folder again and loads the guard.
    fs::path data = home / "latin1-home" / "data" / "app.quillfen.desktop";
    std::vector<fs::path> links;
    for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().filename().string().starts_with("web-extensions-")) links.push_back(entry.path());
    ASSERT_EQ(links.size(), 1u);
    fs::remove(links[0]);
    std::set<pid_t> ended;
    for (pid_t process : descendants_of(pid))
        if (fs::read_symlink("/proc/" + std::to_string(process) + "/exe").filename() == "WebKitWebProcess")
            ended.insert(process);
    ASSERT_FALSE(ended.empty());
    for (pid_t process : ended) ::kill(process, SIGKILL);
    EXPECT_TRUE(qf_test::eventually([&] { return !mapped_below(pid, extension.filename(), ended).empty(); }, 60s))
        << read_file(log);
    EXPECT_EQ(mapped_below(pid, extension.filename(), ended), std::set<std::string>{extension.string()});
    EXPECT_TRUE(fs::is_symlink(links[0]));
    stop_all(running);
    ::waitpid(pid, nullptr, 0);
    std::string said = read_file(log);
    EXPECT_EQ(said.find("g_utf8_validate"), std::string::npos) << said;
    EXPECT_EQ(said.find("navigation extension"), std::string::npos) << said;

    write_file(extension, "not a library");
    fs::path broken_log = home / "latin1-broken.log";
    pid = start_logged({program.string()}, env, broken_log);
    EXPECT_TRUE(qf_test::eventually([&] {
        return read_file(broken_log).find("quillfen: the navigation extension did not load in the page's web process") !=
               std::string::npos;
    }, 60s)) << read_file(broken_log);
    stop_all(running);
    ::waitpid(pid, nullptr, 0);
}

// The README's install line names what an installed tree needs from Debian:
// every library that the tree's programs and libraries name and do not carry
// comes from a listed package or from one those depend on, and each listed
// package holds such a library or is one of the web view's GStreamer
// plugins, which no ELF file names.
TEST(InstalledTree, TheReadmeNamesTheDebianPackagesTheTreeNeeds) {
    std::string readme = read_file(QF_SOURCE_DIR "/README.md");
    std::smatch line;
    ASSERT_TRUE(std::regex_search(readme, line, std::regex(R"(\n\s*sudo apt install ([^\n]+)\n)")));
    std::set<std::string> listed;
    std::istringstream words(line[1].str());
    for (std::string word; words >> word;) listed.insert(word);

    fs::path tree = pristine / "quillfen-0.3.5";
    std::set<std::string> carried, needed;
    std::map<std::string, std::string> owners;  // by library path
    for (const auto& entry : fs::directory_iterator(tree / "lib")) carried.insert(entry.path().filename());
    for (const auto& [file, ignored] : run_paths(tree)) {
        std::map<std::string, std::string> found;  // by name, where the loader finds it
        std::istringstream resolved(run("ldd " + quote(file)));
        static const std::regex arrow(R"(^\s*(\S+) => (/\S+))"), plain(R"(^\s*(/\S+) \()");
        for (std::string text; std::getline(resolved, text);) {
            std::smatch m;
            if (std::regex_search(text, m, arrow)) found[m[1]] = m[2];
            else if (std::regex_search(text, m, plain)) found[fs::path(m[1].str()).filename()] = m[1];
        }
        std::string dynamic = run("readelf -d " + quote(file));
        static const std::regex name(R"(\(NEEDED\)\s+Shared library: \[(.*)\])");
        for (std::sregex_iterator m(dynamic.begin(), dynamic.end(), name), end; m != end; ++m) {
            std::string library = (*m)[1];
            if (carried.count(library)) continue;
            ASSERT_TRUE(found.count(library)) << file << " needs " << library;
            std::string path = fs::canonical(found[library]).string();
            if (!owners.count(path)) {
                std::string owner = run("dpkg -S " + quote(path) + " 2>/dev/null || dpkg -S " +
                                        quote(std::regex_replace(path, std::regex("^/usr/lib/"), "/lib/")));
                owners[path] = owner.substr(0, owner.find_first_of(":,"));
            }
            needed.insert(owners[path]);
        }
    }
    std::string list;
    for (const auto& package : listed) list += " " + quote(package);
    std::set<std::string> pulled;
    std::istringstream depends(run("apt-cache depends --recurse --installed --no-recommends --no-suggests "
                                   "--no-conflicts --no-breaks --no-replaces --no-enhances" + list));
    for (std::string text; std::getline(depends, text);) {
        std::smatch m;
        if (std::regex_search(text, m, std::regex(R"(^(?:\s+\|?(?:Pre)?Depends: <?)?([a-z0-9][a-z0-9.+-]*))")))
            pulled.insert(m[1]);
    }
    for (const auto& package : needed)
        EXPECT_TRUE(pulled.count(package)) << package << " is neither in the README's line nor pulled in by it";
    for (const auto& package : listed)
        EXPECT_TRUE(needed.count(package) || package.starts_with("gstreamer1.0-"))
            << package << " is in the README's line, but nothing in the tree needs it";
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
    pristine = home / "pristine";
    run("cp -a " + quote(installed) + " " + quote(pristine));
    fs::remove_all(installed);  // the copy must not lean on the first place
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "-keyout " + quote(home / "key.pem") + " -out " + quote(home / "cert.pem") + " 2>/dev/null");
    int status = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    std::fflush(nullptr);
    std::_Exit(status);  // the site server ends with its parent
}
