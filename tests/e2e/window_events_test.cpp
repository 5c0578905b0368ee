// The window's close button and the page's calls that must not end the program.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>

#include "app/desktop/app_menu.h"
#include "app/window.h"
#include "page_driver.h"

namespace app {
namespace {

using nlohmann::json;
using namespace e2e;

// The close button as the window manager presses it: TRUE when the window stays.
bool press_close() {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(main_window())));
    gboolean kept = FALSE;
    g_signal_emit_by_name(main_window(), "delete-event", event, &kept);
    gdk_event_free(event);
    return kept;
}

TEST(WindowEvents, CloseWhileBusyHidesTheWindowAndTheStatusBarBringsItBack) {
    load_page(site_origin + "/app?close");
    ASSERT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_busy', {on: true, title: 'Uploading 2 clips'});")), json());
    EXPECT_TRUE(press_close());
    EXPECT_FALSE(gtk_widget_get_visible(main_window()));
    send_menu_event("open");  // the status-bar item's "open"
    EXPECT_TRUE(gtk_widget_get_visible(main_window()));
    EXPECT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_busy', {on: false, title: ''});")), json());
    EXPECT_FALSE(press_close());  // idle: the close goes ahead
}

TEST(Bridge, ALongDialogPathAnswersAnErrorAndTheProgramGoesOn) {
    EXPECT_EQ(page("return await __QF_BRIDGE.openDialog({defaultPath: '/' + 'a'.repeat(300)});")["err"],
              "defaultPath: File name too long (os error 36)");
    EXPECT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_version');")), "0.3.5");
}

// 5 MiB arguments: reading them and the commands' own work happen off the
// main thread, whose timer keeps ticking (loosely: no gap near the seconds
// the calls took before).
TEST(Bridge, ABigArgumentNeverHoldsUpTheMainThread) {
    struct Ticks {
        std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration longest{};
        int count = 0;
    } ticks;
    guint timer = g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* t = static_cast<Ticks*>(data);
            auto now = std::chrono::steady_clock::now();
            t->longest = std::max(t->longest, now - t->last);
            t->last = now;
            ++t->count;
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    json outcome = page("const rel = 'clips/' + 'a'.repeat(5 << 20), key = 'k'.repeat(5 << 20);"
                        "const shown = await __QF_BRIDGE.invoke('qf_show', {rel}).then(() => 'shown', String);"
                        "const stored = await __QF_BRIDGE.invoke('qf_store_get', {key});"
                        "const stat = await __QF_BRIDGE.invoke('qf_exists', {paths: [rel]});"
                        "return [shown, stored, stat];",
                        std::chrono::seconds(120));
    g_source_remove(timer);
    EXPECT_EQ(ok(outcome), json({"that folder isn't there", nullptr, {false}}));
    EXPECT_GT(ticks.count, 0);
    EXPECT_LT(ticks.longest, std::chrono::seconds(1));
    EXPECT_EQ(ok(page("return await __QF_BRIDGE.invoke('qf_version');")), "0.3.5");
}

}  // namespace
}  // namespace app
