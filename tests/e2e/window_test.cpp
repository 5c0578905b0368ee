// The real window of the test build against an https test site on 127.0.0.1,
// run inside this process on the GTK main thread (under Xvfb).
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/commands.h"
#include "app/desktop/deep_links.h"
#include "app/events.h"
#include "app/settings.h"
#include "app/setup.h"
#include "app/window.h"
#include "config/deployment.h"
#include "page_driver.h"
#include "platform/main_thread.h"

namespace app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using namespace e2e;

// Counts calls that reach the wrapped qf_take_opened handler; it is atomic so the count stays
// exact whichever thread runs the handler.
std::atomic<int> probe_calls{0};

// The program's table, with the handler of qf_take_opened counting its calls
// (the test site's cross-origin frame tries to call it).
const CommandTable& test_table() {
    // Built once, on the first call, from a copy of the program's table; only rows named
    // qf_take_opened are wrapped, and every other row is left as it came.
    static const CommandTable table = [] {
        CommandTable t = command_table();
        for (CommandRow& row : t) {
            if (row.name != "qf_take_opened") continue;
            // std::get throws std::bad_variant_access unless this row's handler is a SyncHandler.
            SyncHandler real = std::get<SyncHandler>(row.handler);
            // The wrapper captures its own copy of the handler, so it still holds it after this
            // assignment replaces the row's handler.
            row.handler = SyncHandler([real](const CommandArgs& args) {
                ++probe_calls;
                return real(args);
            });
        }
        return t;
    }();
    return table;
}

// Asks WebKit for an asynchronous snapshot of the visible area and waits on the main loop for the
// callback; a PNG is written only if a surface came back, but done is set either way so the wait
// ends.
void write_snapshot(const fs::path& file) {
    bool done = false;
    webkit_web_view_get_snapshot(
        main_web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* args = static_cast<std::pair<bool*, const fs::path*>*>(data);
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (surface) {
                cairo_surface_write_to_png(surface, args->second->c_str());
                cairo_surface_destroy(surface);
            }
            *args->first = true;
        },
        new std::pair<bool*, const fs::path*>(&done, &file));
    spin_until([&] { return done; });
}

// The tests share one window and run in this order.
TEST(Window, SplashOnFirstStartScreenshotThenGoneAfter12s) {
    wait_for_page();
    EXPECT_EQ(ok(page("return !!document.getElementById('qf-splash');")), true);
    EXPECT_EQ(ok(page("return document.getElementById('qf-splash').getAttribute('aria-label');")),
              "Quillfen is opening");
    // Written beside the build output so the picture can be looked at after the run; the stale
    // copy is removed first so the exists check below proves a new one was written.
    fs::path shot = fs::path(QF_BINARY_DIR) / "window-splash.png";
    fs::remove(shot);
    write_snapshot(shot);
    // Over 1000 bytes is a loose check that the PNG holds a real picture.
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000) << shot;
    // Without __qfDeskReady the splash goes after 12 s (plus its 300 ms fade).
    ASSERT_TRUE(spin_until([] { return ok(page("return !document.getElementById('qf-splash');")) == true; },
                           std::chrono::seconds(25)));
    // performance.now() counts milliseconds from the page's start, so 12000 or more shows the
    // splash left by its timeout and not earlier.
    double at = ok(page("return performance.now();")).get<double>();
    EXPECT_GE(at, 12000.0);
    // Going with the splash are the ground and the splash stylesheet as well.
    EXPECT_EQ(ok(page("return !document.getElementById('qf-ground') && !document.getElementById('qf-splash-css');")),
              true);
}

// A reload in the same session must not show the splash again.
TEST(Window, ReloadShowsNoSplashAndDropsTheGround) {
    webkit_web_view_reload(main_web_view());
    wait_for_page();
    EXPECT_EQ(ok(page("return !!document.getElementById('qf-splash');")), false);
    ASSERT_TRUE(spin_until([] { return ok(page("return !document.getElementById('qf-ground');")) == true; },
                           std::chrono::seconds(5)));
    // A new session shows it again, and __qfDeskReady takes it away.
    page("sessionStorage.clear(); return true;");
    webkit_web_view_reload(main_web_view());
    wait_for_page();
    EXPECT_EQ(ok(page("return !!document.getElementById('qf-splash');")), true);
    // One script: the splash fades for 300 ms, which a loaded machine may spend between two calls.
    EXPECT_EQ(ok(page("window.__qfDeskReady(); return document.getElementById('qf-splash').classList.contains('off');")),
              true);
    EXPECT_TRUE(spin_until([] { return ok(page("return !document.getElementById('qf-splash');")) == true; },
                           std::chrono::seconds(3)));
    // A second __qfDeskReady call is tolerated and the ground is gone.
    EXPECT_EQ(ok(page("window.__qfDeskReady(); return !document.getElementById('qf-ground');")), true);
}

TEST(Window, PageGlobalAndStartPath) {
    json global = ok(page("return window.__QF_DESKTOP;"));
    // The page global carries exactly these three fields.
    EXPECT_EQ(global, json({{"version", "0.3.5"}, {"origin", site_origin}, {"titlebar", "overlay"}}));
    // main stored openOn = "sent" before setup, and the first page opened at the transfer view it
    // names.
    EXPECT_EQ(ok(page("return location.href;")), site_origin + "/app?v=transfer&tx=sent");  // from "openOn"
    wait_for_queued_settings();
    // openOn is used once: after the queued settings writes land it is gone from the store.
    EXPECT_FALSE(store_read().contains("openOn"));
    EXPECT_EQ(ok(page("return typeof window.webkit;")), "undefined");  // the page's world has no handler
}

// Round-trips through the bridge: a set answers null, and the object comes back with its keys in
// sorted order and the é intact.
TEST(Window, CommandsThroughTheBridge) {
    EXPECT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_version');")), "0.3.5");
    EXPECT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_store_set', {key: 'b', value: {z: 1, a: 'é'}});")), json());
    EXPECT_EQ(ok(page("return JSON.stringify(await __QF_BRIDGE.invoke('qf_store_get', {key: 'b'}));")),
              R"({"a":"é","z":1})");
    std::string base = ok(page("return await __QF_BRIDGE.invoke('qf_media_base');"));
    EXPECT_TRUE(std::regex_match(base, std::regex("https://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{32}/"))) << base;
    // Bad arguments reject with the command's text, also those JSON has no text for.
    const std::string not_an_object =
        "invalid args `key` for command `qf_store_get`: the arguments are not a JSON object";
    // A function-valued key is dropped like a missing key; numbers, arrays, functions, symbols and
    // a toJSON that yields undefined are all "not a JSON object".
    for (const auto& [args, error] : std::vector<std::pair<std::string, std::string>>{
             {"{}", "invalid args `key` for command `qf_store_get`: command qf_store_get missing required key key"},
             {"{key: () => 'k'}",
              "invalid args `key` for command `qf_store_get`: command qf_store_get missing required key key"},
             {"7", not_an_object},
             {"['k']", not_an_object},
             {"() => 'k'", not_an_object},
             {"Symbol('k')", not_an_object},
             {"{key: 'k', toJSON() { return undefined; }}", not_an_object},
         }) {
        SCOPED_TRACE(args);
        EXPECT_EQ(page("return await __QF_BRIDGE.invoke('qf_store_get', " + args + ");"), json({{"err", error}}));
    }
    // An unknown command name is refused with the ACL text.
    EXPECT_EQ(page("return await __QF_BRIDGE.invoke('qf_nope');")["err"], "Command qf_nope not allowed by ACL");
    EXPECT_EQ(page("return await __QF_BRIDGE.invoke('qf_update_later', {});")["err"],
              "invalid args `on` for command `qf_update_later`: command qf_update_later missing required key on");
    EXPECT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_update_later', {on: false});")), json());
    EXPECT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_update_state');")), json());
    // A lone surrogate cannot be read as text; rfind at position 0 is a starts-with check on the
    // error's prefix.
    EXPECT_EQ(page("return await __QF_BRIDGE.invoke('qf_store_get', {key: '\\ud800'});")["err"].get<std::string>().rfind(
                  "invalid args `key` for command `qf_store_get`: the arguments are not readable: ", 0),
              0u);
    fs::path bytes = fs::path(std::getenv("XDG_CACHE_HOME")) / "bytes.bin";
    fs::create_directories(bytes.parent_path());
    // Four bytes; reading from offset 1 with length 3 must give back 0, 1 and 255 as numbers.
    std::ofstream(bytes, std::ios::binary).write("\x07\x00\x01\xff", 4);
    EXPECT_EQ(ok(page("return Array.from(await __QF_BRIDGE.invoke('qf_read', {path: " + json(bytes.string()).dump() +
                      ", offset: 1, len: 3}));")),
              json::array({0, 1, 255}));
}

// The theme takes effect in GTK before the invoke resolves, since it is checked right after the
// awaited call; a null value removes the key from the store.
TEST(Window, ThemeAppliesBeforeTheAnswer) {
    auto prefer_dark = [] {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark == TRUE;
    };
    page("return await __QF_BRIDGE.invoke('qf_store_set', {key: 'theme', value: 'dark'});");
    EXPECT_TRUE(prefer_dark());
    page("return await __QF_BRIDGE.invoke('qf_store_set', {key: 'theme', value: 'light'});");
    EXPECT_FALSE(prefer_dark());
    page("return await __QF_BRIDGE.invoke('qf_store_set', {key: 'theme', value: null});");
    EXPECT_FALSE(store_read().contains("theme"));
}

// Three hundred events sent from a second thread must all arrive, in the order 0 through 299.
TEST(Window, EventsFromAWorkerArriveInOrder) {
    page("window.__got = []; await __QF_BRIDGE.listen('qf-test', (e) => window.__got.push(e.payload.i)); return true;");
    std::thread worker([] {
        for (int i = 0; i < 300; ++i) emit_event("qf-test", json{{"i", i}});
    });
    worker.join();
    ASSERT_TRUE(spin_until([] { return ok(page("return window.__got.length;")) == 300; }));
    json got = ok(page("return window.__got;"));
    json expected = json::array();
    for (int i = 0; i < 300; ++i) expected.push_back(i);
    EXPECT_EQ(got, expected);
    // The page's own emit comes back through the shell.
    page("window.__mine = null; await __QF_BRIDGE.listen('qf-mine', (e) => { window.__mine = e.payload; });"
         "await __QF_BRIDGE.emit('qf-mine', {x: [1]}); return true;");
    ASSERT_TRUE(spin_until([] { return ok(page("return window.__mine !== null;")) == true; }));
    EXPECT_EQ(ok(page("return window.__mine;")), json({{"x", {1}}}));
}

// A call from the top frame raises the count by exactly one; after the reload the test site's
// cross-origin frame tries the same command, and the count must not move.
TEST(Window, CrossOriginFrameNeverReachesAHandler) {
    int before = probe_calls;
    EXPECT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_take_opened');")), json::array());
    EXPECT_EQ(probe_calls, before + 1);  // the top frame does reach it
    before = probe_calls;
    webkit_web_view_reload(main_web_view());
    wait_for_page();
    ASSERT_TRUE(spin_until([] { return ok(page("return window.__frameDone;")) == true; }));
    // Fifty non-blocking main loop turns give any call the frame queued a chance to reach the
    // handler before counting.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(probe_calls, before);
}

TEST(Window, OutsideLinksAndFilesAreCheckedFirst) {
    EXPECT_EQ(page("return await __QF_BRIDGE.invoke('qf_open', {url: 'http://127.0.0.1/'});")["err"],
              "only https links open outside");
    EXPECT_EQ(page("return await __QF_BRIDGE.invoke('qf_reveal', {path: '/nowhere/clip.mxf'});")["err"],
              "that clip isn't where it was");
    EXPECT_EQ(page("return await __QF_BRIDGE.invoke('qf_show', {rel: ''});")["err"], "the file needs a name");
    // An existing file reports true, while the directory / reports false.
    EXPECT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_exists', {paths: ['/proc/self/status', '/']});")),
              json({true, false}));
}

// Navigates away from the start page: keep it last.
TEST(Window, OpenedFilesThenADeepLink) {
    page("window.__files = []; await __QF_BRIDGE.listen('qf-open-files', (e) => window.__files.push(e.payload));"
         "return true;");
    (void)ok(page("return await __QF_BRIDGE.invoke('qf_take_opened');"));
    // Only the file URLs become an open-files event: both paths come in one payload,
    // percent-decoded, and the quillfen link is not among them.
    on_run_event({"file:///tmp/a%20clip.mxf", "quillfen://t/zz", "file:///tmp/b.mts"});
    ASSERT_TRUE(spin_until([] { return ok(page("return window.__files.length;")) == 1; }));
    EXPECT_EQ(ok(page("return window.__files;")), json::array({json::array({"/tmp/a clip.mxf", "/tmp/b.mts"})}));
    EXPECT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_take_opened');")), json({"/tmp/a clip.mxf", "/tmp/b.mts"}));

    // The window is hidden first so the deep link is seen to bring it back.
    gtk_widget_hide(main_window());
    // The link to the other host does not lead anywhere; the code Ab-9/z of the second link
    // arrives as Ab9z, keeping its query and fragment.
    on_deep_link(R"(["quillfen://other/x", "quillfen://t/Ab-9/z?x=1#f"])");
    EXPECT_TRUE(gtk_widget_get_visible(main_window()));
    ASSERT_TRUE(spin_until([] {
        return std::string(webkit_web_view_get_uri(main_web_view())) == site_origin + "/t/Ab9z?x=1#f";
    }));
    wait_for_page();
    // The page's path element shows path and query, without the fragment.
    EXPECT_EQ(ok(page("return document.getElementById('path').textContent;")), "/t/Ab9z?x=1");
}

fs::path make_certificate(const fs::path& dir) {
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" + (dir / "key.pem").string() +
                          "' -out '" + (dir / "cert.pem").string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    return dir / "cert.pem";
}

}  // namespace
}  // namespace app

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    namespace fs = std::filesystem;
    // A home folder per process id, emptied first, so runs do not share settings or caches.
    fs::path home = fs::temp_directory_path() / ("qf-window-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);  // the program claims its link scheme there

    fs::path cert = app::make_certificate(home);
    if (cert.empty()) {
        std::fputs("could not make the test certificate\n", stderr);
        return 1;
    }
    // exec makes the shell become python, so the pipe belongs to the site server; it prints its
    // two ports on stdout.
    std::string command = "exec /usr/bin/python3 '" QF_SOURCE_DIR "/tests/e2e/site.py' '" + cert.string() + "' '" +
                          (home / "key.pem").string() + "'";
    FILE* site = popen(command.c_str(), "r");
    int site_port = 0, other_port = 0;
    if (!site || std::fscanf(site, "%d %d", &site_port, &other_port) != 2) {
        std::fputs("the test site did not start\n", stderr);
        return 1;
    }
    app::e2e::site_origin = "https://127.0.0.1:" + std::to_string(site_port);
    app::e2e::other_origin = "https://127.0.0.1:" + std::to_string(other_port);
    ::setenv("QF_TEST_SITE_ORIGIN", app::e2e::site_origin.c_str(), 1);
    ::setenv("QF_TEST_SITE_CERT", cert.c_str(), 1);

    // Fails when there is no display to connect to.
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("no display: run under xvfb-run\n", stderr);
        return 1;
    }
    platform::mark_main_thread();
    (void)app::store_put("openOn", nlohmann::json("sent"));
    // Setup runs with the counting command table so the frame test can see which calls reach the
    // handler.
    if (auto ready = app::setup_app(nullptr, app::test_table()); !ready) {
        std::fprintf(stderr, "setup: %s\n", ready.error().c_str());
        return 1;
    }
    int status = RUN_ALL_TESTS();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    std::fflush(nullptr);
    std::_Exit(status);  // the site server dies with its pipe; worker threads need no clean-up
}
