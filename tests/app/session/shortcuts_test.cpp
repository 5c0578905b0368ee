// The menu's shortcuts pressed on the keyboard of the X display (XTest), as a
// user does: every page item's shortcut reaches the menu listeners.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <thread>

#include "app/desktop/app_menu.h"

namespace session {
namespace {

// Runs pending GLib main-loop work until done() is true. done() is checked first, so an already
// true condition returns at once. When nothing was pending it sleeps 2 ms rather than spinning,
// and it gives false once limit has passed.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Presses the accelerator's modifiers and key in order and lets them go.
void press(Display* display, const std::string& accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    // Turns an accelerator such as "<Control>q" into a keyval and a modifier mask. With that
    // example, Control_L goes down, q goes down and up, then Control_L comes up. Modifiers go down
    // in the fixed order Shift, Control, Alt, Super and come up in reverse.
    gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
    std::vector<KeyCode> held;
    if (mods & GDK_SHIFT_MASK) held.push_back(XKeysymToKeycode(display, XK_Shift_L));
    if (mods & GDK_CONTROL_MASK) held.push_back(XKeysymToKeycode(display, XK_Control_L));
    if (mods & GDK_MOD1_MASK) held.push_back(XKeysymToKeycode(display, XK_Alt_L));
    if (mods & GDK_SUPER_MASK) held.push_back(XKeysymToKeycode(display, XK_Super_L));
    for (KeyCode code : held) XTestFakeKeyEvent(display, code, True, CurrentTime);
    KeyCode code = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
    // Flushes so the fake events reach the X server before the caller starts spinning for the
    // result.
    XFlush(display);
}

TEST(Shortcuts, EveryPageShortcutFiresFromTheKeyboard) {
    GtkApplication* application = gtk_application_new("app.quillfen.shortcuts", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
    ASSERT_TRUE(app::build_app_menu(application).has_value());
    std::vector<std::string> chosen;
    app::add_menu_listener([&](const std::string& id) { chosen.push_back(id); });

    GtkWidget* window = gtk_application_window_new(application);
    gtk_widget_show_all(window);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(window); }));
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    // XTest key events go to the focused window, so focus moves to the new window and the code
    // waits until GTK reports it active.
    XSetInputFocus(display, GDK_WINDOW_XID(gtk_widget_get_window(window)), RevertToParent, CurrentTime);
    ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(GTK_WINDOW(window)); }));

    int pressed = 0;
    for (const app::MenuSpec& menu : app::app_menu_table()) {
        for (const app::MenuEntry& entry : menu.entries) {
            // Only plain and check items with a shortcut are pressed. chosen is cleared each time,
            // so exactly that one entry's id must arrive per key press.
            if (!entry.shortcut || (entry.kind != app::MenuKind::item && entry.kind != app::MenuKind::check)) continue;
            auto accelerator = app::gtk_accelerator(*entry.shortcut);
            ASSERT_TRUE(accelerator.has_value()) << *entry.shortcut;
            SCOPED_TRACE(entry.id + " " + *accelerator);
            chosen.clear();
            press(display, *accelerator);
            EXPECT_TRUE(spin_until([&] { return !chosen.empty(); }));
            EXPECT_EQ(chosen, std::vector<std::string>{entry.id});
            ++pressed;
        }
    }
    // Fails when the table offers no shortcut at all, since the loop would otherwise pass without
    // pressing anything.
    EXPECT_GT(pressed, 0);
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace session
