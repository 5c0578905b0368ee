#include "app/update/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/desktop/about.h"
#include "app/events.h"
#include "app/live.h"
#include "app/transfers/busy_status.h"
#include "app/update/updater.h"
#include "app/update/updater_links.h"
#include "common/made_files.h"
#include "support/child_process.h"
#include "support/test_server.h"
#include "update_support.h"

namespace {

namespace fs = std::filesystem;
using app::CheckState;
using namespace qf_update_test;
using namespace std::chrono_literals;

enum class Serve { whole, tampered, trickle, steady_but_slow, stall };

// An install folder with the running tree "quillfen-0.3.5", and a site on
// 127.0.0.1 serving a manifest and the signed package of a newer tree.
class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qf-update-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        root = dir / "install";
        package_file = dir / "package.tar.gz";
        keys = make_keys(dir / "keys");
        make_script_tree(dir / "new", "new");
        make_package(dir / "new", package_file);
        package = read_file(package_file);
        reset_root();
        reset_live();
        app::set_event_sink([this](const std::string& name, const std::string& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(name, payload);
        });
        app::set_restart_hook([this] { ++restarts; });
        endpoint = server.url("/transfers/desktop/latest.json");
        app::set_updater_settings_source([this]() -> common::Result<app::UpdaterSettings> {
            std::lock_guard lock(mutex);
            return app::UpdaterSettings{{endpoint}, keys.pubkey, "0.3.5", "quillfen-desktop",
                                        app::InstalledTree{root, "quillfen-0.3.5", "quillfen-desktop"}, "", limits};
        });
    }
    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        released_cv.notify_all();
        app::set_updater_settings_source(nullptr);
        app::set_restart_hook(nullptr);
        app::set_event_sink(nullptr);
        reset_live();
        fs::permissions(root, fs::perms(0755));
        fs::remove_all(dir);
    }
    void reset_root() {
        fs::remove_all(root);
        make_script_tree(root / "quillfen-0.3.5", "old");
        fs::create_symlink("quillfen-0.3.5", root / "current");
    }
    static void reset_live() {
        auto& live = app::live_state();
        live.update.with([](auto& u) { u.reset(); });
        live.update_later.with([](bool& b) { b = false; });
        live.transfers.with([](auto& r) { r.busy_title.reset(); });
    }
    // The manifest of the package as the tooling writes it, for this version.
    void publish(const std::string& version) {
        std::string text = sign_package(keys, package_file, version, server.url("/pkg"));
        std::lock_guard lock(mutex);
        manifest = text;
    }
    // The same with another size claimed for the package (the size is not signed).
    void publish_claiming(const std::string& version, uint64_t size) {
        auto m = nlohmann::json::parse(sign_package(keys, package_file, version, server.url("/pkg")));
        m["platforms"]["linux-x86_64"]["size"] = size;
        std::lock_guard lock(mutex);
        manifest = m.dump();
    }
    // The same with another signature in it.
    void publish_signed(const std::string& version, const std::string& signature) {
        auto m = nlohmann::json::parse(sign_package(keys, package_file, version, server.url("/pkg")));
        m["platforms"]["linux-x86_64"]["signature"] = base64(signature);
        std::lock_guard lock(mutex);
        manifest = m.dump();
    }
    static std::string base64(const std::string& raw) {
        std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        out.resize(out.size() - 1);
        return out;
    }
    app::CheckOutcome check(std::optional<std::chrono::steady_clock::time_point> start = std::nullopt) {
        std::promise<app::CheckOutcome> done;
        app::check_download_install(app::live_state(), start, [&](app::CheckOutcome o) { done.set_value(o); });
        return done.get_future().get();
    }
    void check_now() {
        std::promise<void> done;
        app::update_check_now(app::live_state(), [&] { done.set_value(); });
        done.get_future().get();
    }
    // Everything the install folder holds but the program's records: names,
    // link targets, the markers.
    std::string root_listing() {
        std::string out;
        std::vector<fs::path> entries(fs::directory_iterator(root), {});
        std::sort(entries.begin(), entries.end());
        for (const auto& e : entries) {
            if (e == app::made_records(root)) continue;
            out += e.filename().string();
            if (fs::is_symlink(e)) out += " -> " + fs::read_symlink(e).string();
            else if (fs::exists(e / "share" / "marker")) out += " (" + read_file(e / "share" / "marker") + ")";
            out += "\n";
        }
        return out;
    }
    std::vector<std::pair<std::string, std::string>> events_named(const std::string& name) {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : events)
            if (e.first == name) out.push_back(e);
        return out;
    }
    void serve_package(qf_test::TestConnection& connection) {
        Serve how;
        {
            std::lock_guard lock(mutex);
            how = serving;
        }
        std::string body = package;
        if (how == Serve::tampered) body[body.size() / 2] ^= 1;
        if (how == Serve::whole || how == Serve::tampered) {
            connection.write(qf_test::answer(200, body));
            return;
        }
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        // Slow senders: a trickle of 2 bytes a second, or 10 bytes every 200 ms
        // (fast enough for the low-speed limit, too slow for the overall one).
        size_t step = how == Serve::trickle ? 1 : 10;
        auto pause = how == Serve::trickle ? 500ms : 200ms;
        for (size_t at = 0; at < body.size() && !server.stopping(); at += step) {
            if (!connection.write(std::string_view(body).substr(at, step))) return;
            if (at + step >= body.size()) slow_sent_whole = true;  // before the client can have it all
            std::this_thread::sleep_for(pause);
        }
    }

    const std::string installed_listing = "current -> quillfen-0.3.5\nquillfen-0.3.5 (old)\n";
    fs::path dir, root, package_file;
    std::string package;
    Keys keys;
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;                                    // guarded by mutex
    std::string manifest;                                     // guarded by mutex
    Serve serving = Serve::whole;                             // guarded by mutex
    app::TransferLimits limits{2s, 1000, 30s};                // guarded by mutex
    std::vector<std::pair<std::string, std::string>> events;  // guarded by mutex
    std::atomic<int> manifest_requests{0}, package_requests{0}, restarts{0};
    std::atomic<bool> slow_sent_whole{false};
    bool stall_manifest = false;                              // guarded by mutex
    qf_test::TestServer server{[this](const qf_test::TestRequest& request, qf_test::TestConnection& connection) {
        if (request.target == "/transfers/desktop/latest.json") {
            std::unique_lock lock(mutex);
            ++manifest_requests;
            released_cv.notify_all();
            released_cv.wait(lock, [&] { return !stall_manifest || released; });
            connection.write(qf_test::answer(200, manifest));
        } else if (request.target == "/pkg") {
            ++package_requests;
            serve_package(connection);
        } else {
            connection.write(qf_test::answer(404));
        }
        return false;
    }};
    std::string endpoint;  // guarded by mutex
};

TEST_F(UpdateTest, InstallsTheSignedTreeBesideTheRunningOne) {
    publish("0.3.6");
    auto outcome = check();
    EXPECT_EQ(outcome.state, CheckState::ready);
    EXPECT_EQ(outcome.version, "0.3.6");
    EXPECT_EQ(restarts, 0);
    auto announced = events_named("qf-update");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].second, R"({"notes":"faster","version":"0.3.6"})");

    // The new tree is current, the running one stays as "previous", nothing else is left.
    auto current = app::read_tree_link(root, "current");
    ASSERT_TRUE(current) << current.error();
    EXPECT_TRUE(current->starts_with("quillfen-0.3.6-")) << *current;
    EXPECT_EQ(root_listing(), "current -> " + *current + "\nprevious -> quillfen-0.3.5\nquillfen-0.3.5 (old)\n" +
                                  *current + " (new)\n");
    EXPECT_EQ(fs::read_symlink(root / *current / "lib" / "libexample.so.1"), "libexample.so.1.2");
    app::InstalledTree old{root, "quillfen-0.3.5", "quillfen-desktop"}, fresh{root, *current, "quillfen-desktop"};
    EXPECT_TRUE(app::update_pending(old));
    EXPECT_FALSE(app::update_pending(fresh));

    // It waits now: a second check uses no network.
    check_now();
    EXPECT_EQ(manifest_requests, 1);
    auto checked = events_named("qf-update-checked");
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0].second, R"({"busy":false,"state":"ready","version":"0.3.6"})");

    // The old program's report changes nothing; the new one's first start drops the previous tree.
    app::confirm_started(old);
    EXPECT_TRUE(fs::exists(root / "quillfen-0.3.5"));
    app::confirm_started(fresh);
    EXPECT_EQ(root_listing(), "current -> " + *current + "\n" + *current + " (new)\n");
}

TEST_F(UpdateTest, RestartsAtOnceOnlyEarlyAndWhenIdle) {
    publish("0.3.6");
    struct Case {
        const char* name;
        std::chrono::milliseconds since_start;
        bool busy;
        int restarts;
    } cases[] = {
        {"early and idle", 0s, false, 1},
        {"19 s after start", 19s - 500ms, false, 1},
        {"20 s after start", 20s, false, 0},
        {"busy", 0s, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_root();
        reset_live();
        restarts = 0;
        if (c.busy) app::live_state().transfers.with([](auto& r) { r.busy_title = "Sending"; });
        EXPECT_EQ(check(std::chrono::steady_clock::now() - c.since_start).state, CheckState::ready);
        EXPECT_EQ(restarts, c.restarts);
    }
}

// Each refusal leaves the installed tree as it was and answers "failed"
// ("current" where no newer release exists).
TEST_F(UpdateTest, RefusesWhatItCannotTrustAndKeepsTheTree) {
    Keys foreign = make_keys(dir / "foreign");
    auto comment = [](const char* program, const char* version, const char* platform) {
        return std::string("timestamp:1\tprogram:") + program + "\tversion:" + version + "\tplatform:" + platform;
    };
    struct Case {
        const char* name;
        std::string version;
        std::optional<std::string> signature;  // none: the tooling's own
        Serve serve;
        app::TransferLimits limits;
        bool unreachable;
        CheckState state;
        int package_requests;
        uint64_t claimed_size = 0;  // none: the package's own
    } cases[] = {
        {"tampered archive", "0.3.6", std::nullopt, Serve::tampered, limits, false, CheckState::failed, 1},
        {"foreign key", "0.3.6", minisign(foreign, package_file, comment("quillfen-desktop", "0.3.6", "linux-x86_64")),
         Serve::whole, limits, false, CheckState::failed, 0},
        {"signed for an older version", "9.9.9",
         minisign(keys, package_file, comment("quillfen-desktop", "0.3.1", "linux-x86_64")), Serve::whole, limits,
         false, CheckState::failed, 0},
        {"signed for another platform", "0.3.6",
         minisign(keys, package_file, comment("quillfen-desktop", "0.3.6", "windows-x86_64")), Serve::whole, limits,
         false, CheckState::failed, 0},
        {"signed for another program", "0.3.6",
         minisign(keys, package_file, comment("other-program", "0.3.6", "linux-x86_64")), Serve::whole, limits, false,
         CheckState::failed, 0},
        {"signed without the release", "0.3.6", minisign(keys, package_file, "timestamp:1"), Serve::whole, limits,
         false, CheckState::failed, 0},
        {"older version", "0.3.4", std::nullopt, Serve::whole, limits, false, CheckState::current, 0},
        {"same version", "0.3.5", std::nullopt, Serve::whole, limits, false, CheckState::current, 0},
        {"trickling server", "0.3.6", std::nullopt, Serve::trickle, {2s, 1000, 30s}, false, CheckState::failed, 1},
        {"steady but past the overall limit", "0.3.6", std::nullopt, Serve::steady_but_slow, {5s, 1, 3s}, false,
         CheckState::failed, 1},
        {"a large claimed size buys no time", "0.3.6", std::nullopt, Serve::steady_but_slow, {5s, 1, 3s}, false,
         CheckState::failed, 1, uint64_t(1) << 30},
        {"network error", "0.3.6", std::nullopt, Serve::whole, limits, true, CheckState::failed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        package_requests = 0;
        {
            std::lock_guard lock(mutex);
            events.clear();
            serving = c.serve;
            limits = c.limits;
            // A port nobody listens on: the server's own port once it is gone is racy, so use port 1.
            endpoint = c.unreachable ? "http://127.0.0.1:1/transfers/desktop/latest.json"
                                     : server.url("/transfers/desktop/latest.json");
        }
        slow_sent_whole = false;
        if (c.signature) publish_signed(c.version, *c.signature);
        else if (c.claimed_size) publish_claiming(c.version, c.claimed_size);
        else publish(c.version);
        check_now();
        EXPECT_EQ(package_requests, c.package_requests);
        if (c.serve == Serve::steady_but_slow) {
            EXPECT_FALSE(slow_sent_whole);  // cut off by the overall limit
        }
        EXPECT_EQ(root_listing(), installed_listing);
        EXPECT_FALSE(app::live_state().update.copy().has_value());
        EXPECT_TRUE(events_named("qf-update").empty());
        auto checked = events_named("qf-update-checked");
        ASSERT_EQ(checked.size(), 1u);
        auto payload = nlohmann::json::parse(checked[0].second);
        EXPECT_EQ(payload["state"], c.state == CheckState::current ? "current" : "failed");
        EXPECT_EQ(payload["version"], c.state == CheckState::current ? app::program_version() : "");
    }
}

// A signed package that would unpack a link leaving the tree: refused while
// unpacking, and the half-made tree is gone.
TEST_F(UpdateTest, AnUnsafeSignedArchiveLeavesNothingBehind) {
    make_script_tree(dir / "unsafe", "unsafe");
    fs::create_symlink("/etc", dir / "unsafe" / "lib" / "outside");
    run("tar --format=ustar -C " + quote(dir / "unsafe") + " -czf " + quote(package_file) + " .");
    package = read_file(package_file);
    publish("0.3.6");
    EXPECT_EQ(check().state, CheckState::failed);
    EXPECT_EQ(package_requests, 1);
    EXPECT_EQ(root_listing(), installed_listing);
}

// The install folder cannot be written: "failed" before any download. Root
// writes anywhere, so the check runs in a child without root's powers.
TEST_F(UpdateTest, AnUnwritableFolderFailsBeforeDownloading) {
    publish("0.3.6");
    fs::permissions(root, fs::perms(0555));
    auto settings = app::UpdaterSettings{{endpoint}, keys.pubkey, "0.3.5", "quillfen-desktop",
                                         app::InstalledTree{root, "quillfen-0.3.5", "quillfen-desktop"}, "", limits};
    auto error = text_from_child([&] {
        if (::geteuid() == 0 && ::unshare(CLONE_NEWUSER) != 0) ::_exit(3);
        auto updater = app::Updater::build(settings);
        auto found = updater ? updater->check() : common::Result<std::optional<app::FoundUpdate>>();
        if (!found || !*found) return std::string("no update found");
        auto installed = updater->download_and_install(**found);
        return installed ? std::string("installed") : installed.error();
    });
    if (!error) GTEST_SKIP() << "no user namespaces here";
    EXPECT_EQ(*error, "install: Permission denied (os error 13)");
    EXPECT_EQ(manifest_requests, 1);
    EXPECT_EQ(package_requests, 0);
    fs::permissions(root, fs::perms(0755));
    EXPECT_EQ(root_listing(), installed_listing);
}

// Another process installing into the same folder: this install fails at
// once, before downloading, instead of racing it.
TEST_F(UpdateTest, AnotherInstallInTheFolderFailsAtOnce) {
    publish("0.3.6");
    int held = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(check().state, CheckState::failed);
    EXPECT_EQ(package_requests, 0);
    ::close(held);
    EXPECT_EQ(root_listing(), installed_listing);
    EXPECT_EQ(check().state, CheckState::ready);
}

// Checks that wait for the lock hold no thread: fifty of them queue behind a
// check stalled on the network while the process gains no threads for them.
TEST_F(UpdateTest, WaitingChecksHoldNoThread) {
    publish("0.3.5");
    {
        std::lock_guard lock(mutex);
        stall_manifest = true;
    }
    auto threads = [] { return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()); };
    std::promise<void> first_done;
    app::update_check_now(app::live_state(), [&] { first_done.set_value(); });
    {
        std::unique_lock lock(mutex);  // the first check holds the update lock once its request arrived
        released_cv.wait(lock, [&] { return manifest_requests > 0; });
    }
    auto before = threads();
    std::atomic<int> finished{0};
    std::promise<void> all_done;
    for (int i = 0; i < 50; ++i)
        app::update_check_now(app::live_state(), [&] {
            if (++finished == 50) all_done.set_value();
        });
    EXPECT_LE(threads(), before + 2);
    {
        std::lock_guard lock(mutex);
        stall_manifest = false;
    }
    released_cv.notify_all();
    first_done.get_future().get();
    all_done.get_future().get();
    EXPECT_EQ(manifest_requests, 51);  // one at a time, each finding no newer release
    EXPECT_EQ(events_named("qf-update-checked").size(), 51u);
}

// A release whose first start is still watched ("previous" names the tree it
// replaced until its window shows) installs nothing: its watcher must be able
// to put that tree back. Once its window showed, it installs the newer release,
// which ends current with the release that installed it as "previous".
TEST_F(UpdateTest, AReleaseInstallsOnlyOnceItsFirstStartIsConfirmed) {
    const std::string running = "quillfen-0.3.6-Ab12Cd";
    make_script_tree(root / running, "running");
    ASSERT_TRUE(app::set_tree_link(root, "previous", "quillfen-0.3.5"));
    ASSERT_TRUE(app::set_tree_link(root, "current", running));
    const app::InstalledTree tree{root, running, "quillfen-desktop"};
    app::set_updater_settings_source([&]() -> common::Result<app::UpdaterSettings> {
        std::lock_guard lock(mutex);
        return app::UpdaterSettings{{endpoint}, keys.pubkey, "0.3.6", "quillfen-desktop", tree, "", limits};
    });
    publish("0.3.7");
    const std::string watched = root_listing();

    EXPECT_EQ(check(std::chrono::steady_clock::now()).state, CheckState::failed);
    EXPECT_EQ(package_requests, 0);
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(root_listing(), watched);

    app::confirm_started(tree);  // its window showed: the replaced tree goes
    EXPECT_EQ(check().state, CheckState::ready);
    EXPECT_EQ(package_requests, 1);
    auto current = app::read_tree_link(root, "current");
    ASSERT_TRUE(current) << current.error();
    EXPECT_TRUE(current->starts_with("quillfen-0.3.7-")) << *current;
    EXPECT_EQ(root_listing(), "current -> " + *current + "\nprevious -> " + running + "\n" + running +
                                  " (running)\n" + *current + " (new)\n");
}

// A version the watcher put back is never installed again in that folder:
// the loop finds nothing, a manual check answers "current", an install
// checked before it was put back fetches nothing; a newer one installs.
TEST_F(UpdateTest, ARolledBackVersionIsNeverInstalledAgain) {
    ASSERT_TRUE(app::remember_rolled_back(root, "0.3.6"));
    EXPECT_EQ(app::rolled_back_versions(root), std::vector<std::string>{"0.3.6"});
    publish("0.3.6");
    EXPECT_EQ(check(std::chrono::steady_clock::now()).state, CheckState::current);
    check_now();
    auto checked = events_named("qf-update-checked");
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(checked[0].second),
              nlohmann::json({{"busy", false}, {"state", "current"}, {"version", app::program_version()}}));
    EXPECT_EQ(package_requests, 0);
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(root_listing(), ".rolled-back\n" + installed_listing);

    // Put back between a check and its install (by the watcher of another
    // program sharing the folder, which remembers it under the folder's
    // lock): the install asks again under that lock and fetches nothing.
    publish("0.3.7");
    app::InstalledTree running{root, "quillfen-0.3.5", "quillfen-desktop"};
    auto updater = app::Updater::build({{endpoint}, keys.pubkey, "0.3.5", "quillfen-desktop", running, "", limits});
    ASSERT_TRUE(updater) << updater.error();
    auto found = updater->check();
    ASSERT_TRUE(found && *found);
    ASSERT_TRUE(app::remember_rolled_back(root, "0.3.7"));
    auto installed = updater->download_and_install(**found);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "install: this release was put back here before");
    EXPECT_EQ(package_requests, 0);

    publish("0.3.8");
    auto outcome = check();
    EXPECT_EQ(outcome.state, CheckState::ready);
    EXPECT_EQ(outcome.version, "0.3.8");
    EXPECT_EQ(package_requests, 1);
}

// The install, run in a child that the kernel kills at its first use of one
// of the system calls: a step of the install cut short.
int install_killed_at(const app::UpdaterSettings& settings, const std::vector<int>& calls) {
    pid_t child = ::fork();
    if (child == 0) {
        std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
        for (int call : calls) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
            ::_exit(3);
        auto updater = app::Updater::build(settings);
        auto found = updater ? updater->check() : common::Result<std::optional<app::FoundUpdate>>();
        if (found && *found) (void)updater->download_and_install(**found);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST_F(UpdateTest, AKilledInstallLeavesNothingAfterTheNextStartOrInstall) {
    publish("0.3.6");
    app::InstalledTree running{root, "quillfen-0.3.5", "quillfen-desktop"};
    auto settings = app::UpdaterSettings{{endpoint}, keys.pubkey, "0.3.5", "quillfen-desktop", running, "", limits};
    struct Case {
        const char* step;
        std::vector<int> calls;
    } cases[] = {
        {"unpacking (its first link)", {SYS_symlink, SYS_symlinkat}},
        {"checking (the new program answered)", {SYS_wait4, SYS_waitid}},
        {"linking, before the first rename", {SYS_rename, SYS_renameat, SYS_renameat2}},
        {"linking, between the two renames", {SYS_fsync}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        reset_root();
        ASSERT_EQ(install_killed_at(settings, c.calls), SIGSYS);
        auto current = app::read_tree_link(root, "current");
        ASSERT_TRUE(current);
        EXPECT_EQ(*current, "quillfen-0.3.5");
        EXPECT_NE(root_listing(), installed_listing);
        auto cleaned = app::clean_install_folder(running);
        EXPECT_TRUE(cleaned) << cleaned.error();
        EXPECT_EQ(root_listing(), installed_listing);
    }

    // The next install cleans too, while it holds the folder's lock.
    reset_root();
    ASSERT_EQ(install_killed_at(settings, cases[3].calls), SIGSYS);
    ASSERT_EQ(check().state, CheckState::ready);
    auto current = app::read_tree_link(root, "current");
    ASSERT_TRUE(current);
    EXPECT_EQ(root_listing(), "current -> " + *current + "\nprevious -> quillfen-0.3.5\nquillfen-0.3.5 (old)\n" +
                                  *current + " (new)\n");
}

// The new program's first start killed while it removes the previous tree
// (a tree of the user's install, which no update made): the rest goes at the
// next start.
TEST_F(UpdateTest, APreviousTreeHalfRemovedGoesAtTheNextStart) {
    publish("0.3.6");
    ASSERT_EQ(check().state, CheckState::ready);
    auto current = app::read_tree_link(root, "current");
    ASSERT_TRUE(current);
    app::InstalledTree fresh{root, *current, "quillfen-desktop"};
    pid_t child = ::fork();
    if (child == 0) {
        if (!qf_test::kill_at_calls({SYS_unlink, SYS_unlinkat, SYS_rmdir})) ::_exit(3);
        app::confirm_started(fresh);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(root_listing(), "current -> " + *current + "\n" + *current + " (new)\n");
    auto cleaned = app::clean_install_folder(fresh);
    EXPECT_TRUE(cleaned) << cleaned.error();
    EXPECT_EQ(root_listing(), "current -> " + *current + "\n" + *current + " (new)\n");
}

// Names prove nothing: the user's folders and files named like trees and
// packages stay through starts and installs, and so does what the records
// name while its maker runs, was made on another machine or is named by a link.
TEST_F(UpdateTest, CleaningTakesOnlyWhatEndedInstallsRecorded) {
    app::InstalledTree running{root, "quillfen-0.3.5", "quillfen-desktop"};
    make_script_tree(root / "quillfen-0.3.5-backup", "backup");
    make_script_tree(root / "quillfen-desktop-master", "source");
    make_script_tree(root / "quillfen-9.9.9-abcdef", "mine");
    write_file(root / ".package-abcdef", "mine");
    write_file(root / ".current.999999999-1.tmp", "mine");
    write_file(root / "notes.txt", "mine");
    common::Maker self = common::this_process(), gone = self, elsewhere = self;
    ++gone.start;
    elsewhere.machine = "0123456789abcdef";
    auto recorded = [&](const std::string& tree, const std::string& marker, const common::Maker& maker) {
        make_script_tree(root / tree, marker);
        auto record = common::MadeRecord::write(app::made_records(root), root / tree, -1, maker);
        ASSERT_TRUE(record) << record.error();
        record->leave();
    };
    recorded("quillfen-0.3.6-Ab12Cd", "previous", gone);
    fs::create_symlink("quillfen-0.3.6-Ab12Cd", root / "previous");
    recorded("quillfen-0.3.7-Cd34Ef", "unpacking", self);
    recorded("quillfen-0.3.8-Ef56Gh", "another machine's", elsewhere);
    // Recorded through another path to the folder (as a bind mount gives one):
    // the link still names it.
    fs::create_symlink(root, dir / "install-too");
    auto another_path =
        common::MadeRecord::write(app::made_records(root), dir / "install-too" / "quillfen-0.3.6-Ab12Cd", -1, gone);
    ASSERT_TRUE(another_path) << another_path.error();
    another_path->leave();
    const std::string before = root_listing();
    recorded("quillfen-0.3.9-Gh78Ij", "leftover", gone);

    auto cleaned = app::clean_install_folder(running);
    EXPECT_TRUE(cleaned) << cleaned.error();
    EXPECT_EQ(root_listing(), before);

    // An install of a newer release takes the same care, once the first
    // start is confirmed: the tree "previous" named is then a leftover.
    fs::remove(root / "previous");
    publish("0.3.6");
    ASSERT_EQ(check().state, CheckState::ready);
    auto current = app::read_tree_link(root, "current");
    ASSERT_TRUE(current);
    auto lines = [](const std::string& listing) {
        std::set<std::string> found;
        for (size_t at = 0, end; at < listing.size(); at = end + 1) {
            end = listing.find('\n', at);
            found.insert(listing.substr(at, end - at));
        }
        return found;
    };
    std::set<std::string> installed = lines(before);
    installed.erase("current -> quillfen-0.3.5");
    installed.erase("previous -> quillfen-0.3.6-Ab12Cd");
    installed.erase("quillfen-0.3.6-Ab12Cd (previous)");
    installed.insert({"current -> " + *current, "previous -> quillfen-0.3.5", *current + " (new)"});
    EXPECT_EQ(lines(root_listing()), installed);
}

TEST_F(UpdateTest, StateAndLaterCommands) {
    app::CommandArgs none("qf_update_state");
    auto reply = app::update_state_command(none);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "null");

    app::CommandArgs on("qf_update_later");
    on.add("on", true);
    ASSERT_TRUE(app::update_later_command(on));
    EXPECT_TRUE(app::live_state().update_later.copy());
    EXPECT_FALSE(app::live_state().update.copy().has_value());  // nothing else changes

    app::update_ready(app::live_state(), "0.3.6", "");
    app::live_state().transfers.with([](auto& r) { r.busy_title = "Sending"; });
    reply = app::update_state_command(none);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"busy":true,"later":true,"notes":"","version":"0.3.6"})");
}

TEST(Restart, AFailedStartIsReportedAndThisProgramRuns) {
    for (bool watcher : {false, true}) {
        SCOPED_TRACE(watcher);
        auto started = app::restart_with({"/nonexistent/quillfen-desktop"}, watcher);
        EXPECT_EQ(started ? "" : started.error(), "restart: No such file or directory (os error 2)");
    }
}

}  // namespace
