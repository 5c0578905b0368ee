/*
 * Lets end-to-end tests drive the real WebKit window from the GTK main thread. page() wraps a
 * script body in an async function, calls it in the web view and spins the GLib main loop until
 * WebKit's callback fills a shared JsOutcome. Clicks and key presses are faked through XTest at
 * screen points, worked out from the element's rectangle in the page or from GTK widget positions
 * and the toplevel's origin. Dialog buttons are found by walking the web view's widget tree,
 * internal children included. Scripts that need the page's bridge should run only after
 * load_page() or wait_for_page() has returned.
 */
#include "page_driver.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/window.h"
#include "platform/main_thread.h"

namespace app::e2e {
namespace {

// Filled by the script's callback, which sets finished only after text, so page() reads text only
// once finished is true.
struct JsOutcome {
    bool finished = false;
    std::string text;
};

// A script that fails or times out has no "ok" field, so it counts as not ready and spin_until()
// asks again.
bool page_ready() {
    nlohmann::json r = page("return document.readyState === 'complete' && !!window.__QF_BRIDGE;");
    return r.value("ok", false);
}

// The middle of the page's element on the screen.
std::optional<std::pair<int, int>> screen_point(const std::string& id) {
    // CSS pixels from the viewport's corner. A missing element makes the script throw, so the
    // outcome has no "ok" and middle is null.
    nlohmann::json middle = page("const r = document.getElementById(" + nlohmann::json(id).dump() +
                                 ").getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];")
                                .value("ok", nlohmann::json());
    GtkWidget* view = GTK_WIDGET(main_web_view());
    GtkWidget* top = gtk_widget_get_toplevel(view);
    // A toplevel that is not yet realized has no GdkWindow to take an origin from.
    if (!middle.is_array() || middle.size() != 2 || !gtk_widget_get_window(top)) return std::nullopt;
    int view_x = 0, view_y = 0, origin_x = 0, origin_y = 0;
    gtk_widget_translate_coordinates(view, top, 0, 0, &view_x, &view_y);
    gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
    // Worked example: window origin (200,100), view at (0,40) in the toplevel, middle (100,50),
    // zoom 1.0 gives the screen point (300,190).
    double zoom = webkit_web_view_get_zoom_level(main_web_view());
    return std::pair(origin_x + view_x + static_cast<int>(middle[0].get<double>() * zoom),
                     origin_y + view_y + static_cast<int>(middle[1].get<double>() * zoom));
}

// A real click of the first button on the display, as the user makes it.
void click_at(int x, int y) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // The pointer moves first so that the press and release land on the point; -1 means the
    // current screen.
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    // XFlush only sends the events; the page sees them once the main loop has processed them.
    XFlush(display);
}

// A button inside the widget, internal ones too, that shows the label
// (without its mnemonic mark) and is on the screen.
GtkWidget* shown_button(GtkWidget* widget, const std::string& label) {
    // Being drawable and more than 1 pixel wide leaves out buttons that are hidden or have no
    // allocation yet.
    if (GTK_IS_BUTTON(widget) && gtk_widget_is_drawable(widget) && gtk_widget_get_allocated_width(widget) > 1) {
        std::string text = gtk_button_get_label(GTK_BUTTON(widget)) ? gtk_button_get_label(GTK_BUTTON(widget)) : "";
        // Every underscore is removed, so a label "_OK" matches "OK".
        std::erase(text, '_');
        if (text == label) return widget;
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    std::vector<GtkWidget*> children;
    // gtk_container_forall also visits internal children, which is where a dialog keeps its
    // buttons; the search is depth-first and returns the first match.
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) { static_cast<std::vector<GtkWidget*>*>(data)->push_back(child); },
        &children);
    for (GtkWidget* child : children)
        if (GtkWidget* found = shown_button(child, label)) return found;
    return nullptr;
}

}  // namespace

std::string site_origin;
std::string other_origin;

// done() is checked before every iteration, so this returns true at once if it already holds. The
// deadline is checked only after a false done().
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        // The iteration does not block; a 2 ms sleep when nothing is pending keeps the wait from
        // busy-looping.
        if (!g_main_context_pending(nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

nlohmann::json page(const std::string& body, std::chrono::milliseconds limit) {
    // JSON.stringify drops a field whose value is undefined, so a body with no return answers {}
    // and ok() then fails.
    std::string wrapped = "try { return JSON.stringify({ok: await (async () => {" + body +
                          "})()}); } catch (e) { return JSON.stringify({err: String(e)}); }";
    // Shared with the callback, which may still come after a time-out.
    auto* outcome = new std::shared_ptr<JsOutcome>(std::make_shared<JsOutcome>());
    // mine keeps the outcome alive here; the heap-held copy belongs to the callback, which deletes
    // it when it runs, even after a time-out.
    std::shared_ptr<JsOutcome> mine = *outcome;
    webkit_web_view_call_async_javascript_function(
        main_web_view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<JsOutcome>> held(static_cast<std::shared_ptr<JsOutcome>*>(data));
            JsOutcome* out = held->get();
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value) {
                gchar* s = jsc_value_to_string(value);
                out->text = s;
                g_free(s);
                g_object_unref(value);
            } else {
                // A script WebKit cannot run, such as one with a syntax error, answers {"err":
                // "script: ..."}.
                out->text = nlohmann::json{{"err", std::string("script: ") + error->message}}.dump();
                g_error_free(error);
            }
            out->finished = true;
        },
        outcome);
    if (!spin_until([&] { return mine->finished; }, limit)) return nlohmann::json{{"err", "timed out"}};
    // Parsing with exceptions off turns text that is not JSON into a discarded value instead of
    // throwing.
    return nlohmann::json::parse(mine->text, nullptr, false);
}

nlohmann::json ok(const nlohmann::json& outcome) {
    // EXPECT rather than ASSERT, so the test goes on and gets null when "ok" is missing.
    EXPECT_TRUE(outcome.contains("ok")) << outcome.dump();
    return outcome.value("ok", nlohmann::json());
}

void wait_for_page() {
    // Loading must end first; the readiness script is then retried until the bridge exists.
    ASSERT_TRUE(spin_until([] { return !webkit_web_view_is_loading(main_web_view()); }));
    ASSERT_TRUE(spin_until(page_ready));
}

std::filesystem::path scratch_folder(const std::string& name) {
    // The folder sits beside XDG_CACHE_HOME, under its parent. Clearing it first removes files
    // left by an earlier use of the same name.
    std::filesystem::path folder = std::filesystem::path(std::getenv("XDG_CACHE_HOME")).parent_path() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

void load_page(const std::string& url) {
    // A flag on the old document, so a page already at the same URL is not mistaken for the new
    // one; the new document does not have it.
    page("window.__qfLeaving = true; return true;");  // the page to wait for is a new one
    navigate_main(url);
    ASSERT_TRUE(spin_until([&] {
        nlohmann::json at = page("return document.readyState === 'complete' && !!window.__QF_BRIDGE && "
                                 "!window.__qfLeaving && location.href;");
        // location.href is compared as is, so url must be written the way the page reports it.
        return at.value("ok", nlohmann::json()) == url;
    }));
}

std::optional<uint32_t> screen_colour(const std::string& id) {
    auto point = screen_point(id);
    if (!point) return std::nullopt;
    // A 1x1 grab of the root window, so overlapping windows count. Worked example: bytes 0x12,
    // 0x34, 0x56 give 0x123456.
    GdkPixbuf* grab = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), point->first, point->second, 1, 1);
    if (!grab) return std::nullopt;
    const guchar* pixel = gdk_pixbuf_read_pixels(grab);
    uint32_t colour = uint32_t(pixel[0]) << 16 | uint32_t(pixel[1]) << 8 | pixel[2];
    g_object_unref(grab);
    return colour;
}

void click_element(const std::string& id) {
    auto point = screen_point(id);
    ASSERT_TRUE(point) << "no element " << id;
    click_at(point->first, point->second);
}

bool dialog_button_focused(const std::string& label) {
    // The search starts at the web view because WebKit places the dialog among its children.
    GtkWidget* button = shown_button(GTK_WIDGET(main_web_view()), label);
    return button && gtk_widget_has_focus(button);
}

void click_dialog_button(const std::string& label) {
    GtkWidget* button = nullptr;
    ASSERT_TRUE(spin_until([&] {
        button = shown_button(GTK_WIDGET(main_web_view()), label);
        return button != nullptr;
    })) << "no button " << label << " over the page";
    GtkWidget* top = gtk_widget_get_toplevel(button);
    int x = 0, y = 0, origin_x = 0, origin_y = 0;
    // The middle of the button in toplevel coordinates, then moved onto the screen by the
    // toplevel's origin.
    gtk_widget_translate_coordinates(button, top, gtk_widget_get_allocated_width(button) / 2,
                                     gtk_widget_get_allocated_height(button) / 2, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
    click_at(origin_x + x, origin_y + y);
}

void press_key(unsigned long keysym, const std::function<bool()>& held) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    KeyCode key = XKeysymToKeycode(display, keysym);
    ASSERT_NE(key, 0) << "no key for " << keysym;
    XTestFakeKeyEvent(display, key, True, CurrentTime);
    XFlush(display);
    // held is polled while the key is down; without held the key is released at once.
    bool was_held = !held || spin_until(held);
    XTestFakeKeyEvent(display, key, False, CurrentTime);
    XFlush(display);
    // Checked only after the release, so a held() that times out does not leave the key down.
    EXPECT_TRUE(was_held);
}

void drain_main_queue() {
    bool ran = false;
    // The wait ends only when the posted task has run on the main loop.
    platform::post_to_main([&ran] { ran = true; });
    ASSERT_TRUE(spin_until([&] { return ran; }));
}

}  // namespace app::e2e
