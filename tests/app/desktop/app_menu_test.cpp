/*
 * Tests the GTK application menu built from app_menu_table: how shortcuts become accelerators, the
 * shape of the menu model, which actions are enabled, and how menu events reach the page and the
 * settings. menu_bar marks this thread as the main thread before building the menu. MenuEvents
 * puts in an event sink that records every event sent to the page. When a test ends, the old sink
 * is put back and queued settings saves are awaited before the temporary folder goes.
 */
#include "app/desktop/app_menu.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "app/events.h"
#include "app/settings.h"
#include "app/setup.h"
#include "platform/main_thread.h"
#include "../held_settings_lock.h"
#include "../temp_data_home.h"

namespace app {
namespace {

using nlohmann::json;

// Returns the built menu bar, or nullptr after recording a failed expectation.
GMenuModel* menu_bar() {
    platform::mark_main_thread();
    auto built = build_app_menu(nullptr);
    EXPECT_TRUE(built.has_value());
    return built ? *built : nullptr;
}

TEST(AppMenu, EveryShortcutMapsToADistinctAccelerator) {
    // Maps each keyval and modifier mask pair to the first entry id that used it, so any clash can
    // be reported.
    std::map<std::pair<guint, guint>, std::string> seen;
    for (const MenuSpec& menu : app_menu_table()) {
        for (const MenuEntry& entry : menu.entries) {
            if (!entry.shortcut) continue;
            SCOPED_TRACE(entry.id + " " + *entry.shortcut);
            // Every shortcut in the table must translate.
            auto accel = gtk_accelerator(*entry.shortcut);
            ASSERT_TRUE(accel.has_value());
            guint key = 0;
            GdkModifierType mods{};
            // Parsing the accelerator back through GTK shows that GTK accepts it. A key of 0 means
            // parsing failed.
            gtk_accelerator_parse(accel->c_str(), &key, &mods);
            ASSERT_NE(key, 0u);
            auto [it, fresh] = seen.emplace(std::pair{key, static_cast<guint>(mods)}, entry.id);
            EXPECT_TRUE(fresh) << "same accelerator as " << it->second;
            // Shift changes every key but a letter into another sign: such a shortcut never fires.
            if (mods & GDK_SHIFT_MASK) {
                EXPECT_TRUE(g_unichar_isalpha(gdk_keyval_to_unicode(key))) << *accel;
            }
        }
    }
    // A floor, so an empty or badly shrunk table cannot pass.
    EXPECT_GE(seen.size(), 30u);
    struct Case {
        const char* shortcut;
        std::optional<std::string> accel;
    };
    // The modifiers come out in a fixed order (Shift, Control, Alt, Super) whatever order they are
    // written in. CmdOrCtrl gives Control, while a plain Ctrl gives Control with Super.
    // Punctuation becomes its key name, and letters become lower case. An unknown modifier, a
    // missing key or an unknown key gives no accelerator.
    for (const Case& c : std::vector<Case>{
             {"CmdOrCtrl+,", "<Control>comma"},
             {"Shift+CmdOrCtrl+S", "<Shift><Control>s"},
             {"Ctrl+CmdOrCtrl+F", "<Control><Super>f"},
             {"Ctrl+1", "<Control><Super>1"},
             {"Alt+CmdOrCtrl+1", "<Control><Alt>1"},
             {"Alt+Ctrl+1", "<Control><Alt><Super>1"},
             {"CmdOrCtrl+[", "<Control>bracketleft"},
             {"CmdOrCtrl+-", "<Control>minus"},
             {"Hyper+X", std::nullopt},
             {"CmdOrCtrl+", std::nullopt},
             {"CmdOrCtrl+NoSuchKey", std::nullopt},
         }) {
        SCOPED_TRACE(c.shortcut);
        EXPECT_EQ(gtk_accelerator(c.shortcut), c.accel);
    }
}

struct Seen {
    std::string label, action, accel;
};

// Flattens a menu into its items, going one level deep through section links.
std::vector<Seen> items_of(GMenuModel* menu) {
    std::vector<Seen> out;
    for (int s = 0; s < g_menu_model_get_n_items(menu); ++s) {
        // g_menu_model_get_item_link returns a new reference, or null for an item that is not a
        // section. That reference is released below.
        GMenuModel* section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
        for (int i = 0; section && i < g_menu_model_get_n_items(section); ++i) {
            auto attribute = [&](const char* name) {
                gchar* text = nullptr;
                // A missing attribute reads as the empty string. A string read with the "s" format
                // is newly allocated and must be freed.
                if (!g_menu_model_get_item_attribute(section, i, name, "s", &text)) return std::string();
                std::string value = text;
                g_free(text);
                return value;
            };
            out.push_back({attribute(G_MENU_ATTRIBUTE_LABEL), attribute(G_MENU_ATTRIBUTE_ACTION), attribute("accel")});
        }
        if (section) g_object_unref(section);
    }
    return out;
}

TEST(AppMenu, SixMenusWithTheirItemsAndDisabledHeaders) {
    GMenuModel* bar = menu_bar();
    ASSERT_NE(bar, nullptr);
    // A second build hands back the same model, not a new one.
    EXPECT_EQ(build_app_menu(nullptr).value(), bar);  // built once
    ASSERT_EQ(g_menu_model_get_n_items(bar), 6);
    std::vector<std::string> titles;
    for (int m = 0; m < 6; ++m) {
        gchar* title = nullptr;
        g_menu_model_get_item_attribute(bar, m, G_MENU_ATTRIBUTE_LABEL, "s", &title);
        titles.emplace_back(title ? title : "");
        g_free(title);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Quillfen", "File", "Edit", "View", "Window", "Help"}));

    // Index 3 is the View menu.
    GMenuModel* view = g_menu_model_get_item_link(bar, 3, G_MENU_LINK_SUBMENU);
    auto items = items_of(view);
    g_object_unref(view);
    ASSERT_EQ(items.size(), 15u);  // 19 rows less 4 separators
    EXPECT_EQ(items[0].label, "Page");
    // Accelerators are stored on each item under the "accel" attribute.
    EXPECT_EQ(items[0].accel, "<Control>1");
    EXPECT_EQ(items[5].label, "Cameras");

    GActionGroup* actions = menu_actions();
    int checks = 0, headers = 0;
    for (const MenuSpec& menu : app_menu_table())
        for (const MenuEntry& entry : menu.entries) checks += entry.kind == MenuKind::check;
    EXPECT_EQ(checks, 18);
    gchar** names = g_action_group_list_actions(actions);
    for (gchar** n = names; *n; ++n) {
        // Header actions are the ones whose names start with "h-", and every one of them must be
        // disabled.
        if (!g_str_has_prefix(*n, "h-")) continue;
        ++headers;
        EXPECT_FALSE(g_action_group_get_action_enabled(actions, *n)) << *n;
    }
    g_strfreev(names);
    EXPECT_EQ(headers, 3);
    // An entry that is not a check has no mark at all, not a false one.
    EXPECT_EQ(menu_check_mark("r-clean"), std::nullopt);  // a plain item among the checks
    // An unchecked check entry reads false.
    EXPECT_EQ(menu_check_mark("l-info"), false);
}

class MenuEvents : public TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        ASSERT_NE(menu_bar(), nullptr);
        // Keeps the sink it replaces, so TearDown can put it back.
        m_previous = set_event_sink([this](const std::string& name, const std::string& payload) {
            m_events.emplace_back(name, payload);
        });
    }
    void TearDown() override {
        set_event_sink(m_previous);
        wait_for_queued_settings();  // a save still running would write into the folder being removed
        TempDataHome::TearDown();
    }
    std::vector<std::pair<std::string, std::string>> m_events;
    EventSink m_previous;
};

TEST_F(MenuEvents, ZoomStepsRoundClampAndSave) {
    // Starts from 1.0 whatever an earlier test left behind.
    set_zoom_level(1.0);
    // Each step adds 0.1 up to 1.4, and further steps stay at 1.4. Every step is saved.
    for (double expected : {1.1, 1.2, 1.3, 1.4, 1.4}) {
        on_menu_event("z-in");
        EXPECT_EQ(zoom_level(), expected);
        wait_for_queued_settings();
        EXPECT_EQ(store_read()["zoom"], json(expected));
    }
    // "z-0" resets the zoom to 1.0.
    on_menu_event("z-0");
    EXPECT_EQ(zoom_level(), 1.0);
    // Zooming out stops at 0.7.
    for (double expected : {0.9, 0.8, 0.7, 0.7}) {
        on_menu_event("z-out");
        EXPECT_EQ(zoom_level(), expected);
    }
    wait_for_queued_settings();
    // The several steps out end in a single stored value, the last one.
    EXPECT_EQ(store_read()["zoom"], json(0.7));
    set_zoom(1.234);
    // Zoom is rounded to two decimals, so 1.234 becomes 1.23.
    EXPECT_EQ(zoom_level(), 1.23);
    // 1.005 has no exact binary form and is stored just below itself. The added 1e-9 makes the
    // value round up to 1.01.
    set_zoom(1.005 + 1e-9);
    EXPECT_EQ(zoom_level(), 1.01);
    EXPECT_TRUE(m_events.empty());  // nothing reaches the page
}

// Another process holds the settings' lock for longer than a write waits for
// it: the zoom the window shows is saved when that process lets go, the last
// one chosen meanwhile, so the next start comes back at it.
TEST_F(MenuEvents, AZoomChosenWhileAnotherProcessHoldsTheSettingsIsSavedWhenItLetsGo) {
    const std::filesystem::path lock = m_file.parent_path() / "state.json.lock";
    std::filesystem::create_directories(lock.parent_path());
    // Each write gives up on the lock after 20 ms, so both zoom saves fail while the lock is held.
    set_settings_lock_wait_for_tests(std::chrono::milliseconds(20));
    {
        HeldSettingsLock held(lock);
        set_zoom(1.3);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // writes that gave up on the lock
        set_zoom(1.2);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The window keeps the last zoom chosen.
        EXPECT_EQ(zoom_level(), 1.2);
        // Nothing has been saved yet.
        EXPECT_FALSE(store_read().contains("zoom"));
        held.let_go();
        // Waits for the save that runs once the lock is free.
        wait_for_queued_settings();
    }
    set_settings_lock_wait_for_tests(settings_lock_wait);
    // The saved zoom is 1.2, the last one chosen, not the first one (1.3).
    EXPECT_EQ(store_read()["zoom"], json(1.2));
}

TEST_F(MenuEvents, ItemsReachThePageThroughTheirActions) {
    GActionGroup* actions = menu_actions();
    g_action_group_activate_action(actions, "m-settings", nullptr);
    g_action_group_activate_action(actions, "m-l-quad", nullptr);  // a check item sends, the page marks
    g_action_group_activate_action(actions, "m-reload", nullptr);  // reloads only
    gchar** names = g_action_group_list_actions(actions);
    for (gchar** n = names; *n; ++n)
        if (g_str_has_prefix(*n, "h-")) g_action_group_activate_action(actions, *n, nullptr);  // disabled
    g_strfreev(names);
    std::vector<std::pair<std::string, std::string>> expected;  // only with the listener added
    EXPECT_EQ(m_events, expected);

    // From here on, menu activations go through on_menu_event to the page.
    add_menu_listener(on_menu_event);
    g_action_group_activate_action(actions, "m-settings", nullptr);
    g_action_group_activate_action(actions, "m-l-quad", nullptr);
    g_action_group_activate_action(actions, "m-reload", nullptr);
    // About sends its own event with a null payload, not a qf-menu event.
    g_action_group_activate_action(actions, "m-about", nullptr);
    g_action_group_activate_action(actions, "m-updates", nullptr);
    names = g_action_group_list_actions(actions);
    for (gchar** n = names; *n; ++n)
        if (g_str_has_prefix(*n, "h-")) g_action_group_activate_action(actions, *n, nullptr);
    g_strfreev(names);
    // Reload and the disabled headers send nothing, and the others keep their activation order.
    expected = {{"qf-menu", "\"settings\""}, {"qf-menu", "\"l-quad\""}, {"qf-about", "null"},
                {"qf-menu", "\"updates\""}};
    EXPECT_EQ(m_events, expected);
    // Activating a check entry does not set its mark. The mark is left for the page to set.
    EXPECT_EQ(menu_check_mark("l-quad"), false);
}

TEST_F(MenuEvents, MenuStateSetsOnlyNamedCheckMarks) {
    const CommandRow* row = find_command(command_table(), "qf_menu_state");
    ASSERT_NE(row, nullptr);
    // Reads the arguments and calls the row's sync handler directly, without going through the
    // dispatcher.
    auto call = [&](json args) -> CommandResult {
        auto read = read_args(*row, CallPayload::from_json(std::move(args)));
        if (!read) return std::unexpected(read.error());
        return std::get<SyncHandler>(row->handler)(*read);
    };
    // Sets the starting marks, so the call below can be seen changing some and leaving others
    // alone.
    ASSERT_TRUE(set_menu_marks({{"l-quad", true}, {"t-send", true}, {"v-page", false}}));
    // Only the named check entries change. "settings" is not a check entry and "nope" is unknown,
    // so both are ignored, and "t-send" is not named.
    auto reply = call({{"state", {{"v-page", true}, {"l-quad", false}, {"settings", true}, {"nope", true}}}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "null");
    EXPECT_EQ(menu_check_mark("v-page"), true);
    EXPECT_EQ(menu_check_mark("l-quad"), false);
    EXPECT_EQ(menu_check_mark("t-send"), true);  // untouched
    EXPECT_EQ(menu_check_mark("v-big"), false);

    struct Case {
        json args;
        std::string error;
    };
    // In the first case, the valid "v-big" comes before the invalid "v-page". Because "v-big"
    // still reads false afterwards, the whole map must be checked before any mark is set.
    for (const Case& c : std::vector<Case>{
             {{{"state", {{"v-big", true}, {"v-page", 1}}}},
              "invalid args `state` for command `qf_menu_state`: invalid type: integer `1`, expected a boolean"},
             {{{"state", json::array({true})}},
              "invalid args `state` for command `qf_menu_state`: invalid type: sequence, expected a map"},
             {{{"state", nullptr}},
              "invalid args `state` for command `qf_menu_state`: invalid type: null, expected a map"},
             {json::object(),
              "invalid args `state` for command `qf_menu_state`: command qf_menu_state missing required key state"},
         }) {
        SCOPED_TRACE(c.args.dump());
        auto bad = call(c.args);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), c.error);
    }
    // No mark was changed by any of the bad calls.
    EXPECT_EQ(menu_check_mark("v-big"), false);  // nothing changed by a bad call
    EXPECT_EQ(menu_check_mark("v-page"), true);
}

}  // namespace
}  // namespace app
