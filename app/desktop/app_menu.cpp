/*
 * Builds a GTK menu bar once from a static table and routes the chosen items. Each entry becomes a
 * GSimpleAction named from its kind and id, added to a private action group and, when an
 * application is given, to it too, then appended to a GMenu section; separators start new
 * sections. Activating an action either runs a built-in window or editing step or passes the
 * entry's id to send_menu_event, which calls each registered listener. on_menu_event handles zoom,
 * about, reload and updates itself and forwards other ids to the page as "qf-menu". Check marks
 * live in the actions' boolean states and change only through set_menu_marks.
 */
#include "app/desktop/app_menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "app/command_args.h"
#include "app/events.h"
#include "app/settings.h"
#include "app/setup.h"
#include "app/window.h"
#include "platform/main_thread.h"

namespace app {
namespace {

using nlohmann::json;

MenuEntry item(std::string id, std::string label, std::optional<std::string> shortcut = std::nullopt) {
    return {MenuKind::item, std::move(id), std::move(label), std::move(shortcut)};
}
MenuEntry check(std::string id, std::string label, std::optional<std::string> shortcut = std::nullopt) {
    return {MenuKind::check, std::move(id), std::move(label), std::move(shortcut)};
}
MenuEntry header(const std::string& title) { return {MenuKind::header, "h-" + title, title, std::nullopt}; }
MenuEntry separator() { return {MenuKind::separator, "", "", std::nullopt}; }
MenuEntry standard(std::string action, std::string label, std::optional<std::string> shortcut = std::nullopt) {
    return {MenuKind::standard, std::move(action), std::move(label), std::move(shortcut)};
}

// Pairs each check item's id with its action. The pointers hold no reference of their own; the
// action group does, and as the bar is built once they stay valid for the run.
std::mutex checks_mutex;
std::vector<std::pair<std::string, GSimpleAction*>> menu_checks;  // guarded by checks_mutex; never emptied

// Listeners are copied out under this lock before being called, so a listener that adds another
// does not deadlock.
std::mutex listeners_mutex;
std::vector<std::function<void(const std::string&)>> listeners;  // guarded by listeners_mutex

std::mutex update_check_mutex;
std::function<void()> update_check;  // guarded by update_check_mutex

// Filled by build_app_menu and returned by menu_actions; it holds a reference to every action,
// including those menu_checks points at.
GSimpleActionGroup* actions = nullptr;  // main thread; made once

void emit_menu(const std::string& id) {
    try {
        emit_event("qf-menu", json(id));
    } catch (...) {
        // the page may be gone; a menu event never fails
    }
}

// The window and view may be absent, so each step checks its pointer first, and an action name
// matching no branch does nothing. "zoom-window" switches between maximised and normal size.
void run_standard(const std::string& action) {
    GtkWidget* window = main_window();
    WebKitWebView* view = main_web_view();
    static const std::map<std::string, const char*> editing = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    if (auto it = editing.find(action); it != editing.end()) {
        if (view) webkit_web_view_execute_editing_command(view, it->second);
    } else if (action == "quit") {
        if (GApplication* application = g_application_get_default()) g_application_quit(application);
    } else if (action == "close") {
        if (window) gtk_window_close(GTK_WINDOW(window));
    } else if (action == "minimise") {
        if (window) gtk_window_iconify(GTK_WINDOW(window));
    } else if (action == "zoom-window" && window) {
        if (gtk_window_is_maximized(GTK_WINDOW(window))) gtk_window_unmaximize(GTK_WINDOW(window));
        else gtk_window_maximize(GTK_WINDOW(window));
    }
}

// Every page item and check item sends its id; the page sets the marks, so a click does not toggle.
void on_activate(GSimpleAction*, GVariant*, gpointer data) {
    send_menu_event(*static_cast<const std::string*>(data));
}

void on_standard(GSimpleAction*, GVariant*, gpointer data) { run_standard(*static_cast<const std::string*>(data)); }

// Gives the GAction name: "std-undo" for the standard "undo", "m-about" for the item "about". A
// header gets "h-" plus its 1-based position, counting separators, and build_app_menu then adds
// the menu title; in Window, "Media Center" comes first, so its name becomes "h-1-Window".
std::string action_name(const MenuEntry& entry, size_t index) {
    switch (entry.kind) {
        case MenuKind::standard: return "std-" + entry.id;
        case MenuKind::header: return "h-" + std::to_string(index);  // titles may hold spaces
        default: return "m-" + entry.id;
    }
}

// Check actions start with a boolean state of false and take no parameter. Headers are disabled
// and get no handler, so they show as inert titles. Every other action gets a heap copy of its id,
// tied to the action's lifetime through the "qf-id" data and passed to the handler. Because a
// handler is connected, GIO does not toggle a check's state on click.
GSimpleAction* make_action(const MenuEntry& entry, const std::string& name) {
    GSimpleAction* action = entry.kind == MenuKind::check
                                ? g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(FALSE))
                                : g_simple_action_new(name.c_str(), nullptr);
    if (entry.kind == MenuKind::header) {
        g_simple_action_set_enabled(action, FALSE);
        return action;
    }
    auto* id = new std::string(entry.id);  // lives as long as the action
    g_object_set_data_full(G_OBJECT(action), "qf-id", id, [](gpointer p) { delete static_cast<std::string*>(p); });
    g_signal_connect(action, "activate", G_CALLBACK(entry.kind == MenuKind::standard ? on_standard : on_activate), id);
    return action;
}

// For example 1.0 + 0.1 gives 1.1000000000000001, which becomes 110 after scaling and rounding,
// then 1.1.
double round_two(double zoom) { return std::round(zoom * 100.0) / 100.0; }  // half away from zero

}  // namespace

const std::vector<MenuSpec>& app_menu_table() {
    static const std::vector<MenuSpec> table = {
        {"Quillfen",
         {item("about", "About Quillfen"), separator(), item("updates", "Check for updates\u2026"),
          item("settings", "Settings\u2026", "CmdOrCtrl+,"), separator(),
          standard("quit", "Quit Quillfen", "CmdOrCtrl+Q")}},
        {"File",
         {item("projects", "Projects", "Shift+CmdOrCtrl+P"), item("add", "Add clips\u2026", "CmdOrCtrl+I"),
          separator(), item("save", "Save project", "CmdOrCtrl+S"),
          item("later", "Send later\u2026", "Shift+CmdOrCtrl+S"), separator(),
          standard("close", "Close Window", "CmdOrCtrl+W")}},
        {"Edit",
         {standard("undo", "Undo", "CmdOrCtrl+Z"), standard("redo", "Redo", "Shift+CmdOrCtrl+Z"), separator(),
          standard("cut", "Cut", "CmdOrCtrl+X"), standard("copy", "Copy", "CmdOrCtrl+C"),
          standard("paste", "Paste", "CmdOrCtrl+V"), standard("select-all", "Select All", "CmdOrCtrl+A"),
          separator(), item("mark", "Mark select"), item("note", "Note at the playhead")}},
        {"View",
         {check("v-page", "Page", "CmdOrCtrl+1"), check("v-big", "Expanded", "CmdOrCtrl+2"),
          check("v-fs", "Full screen", "Ctrl+CmdOrCtrl+F"), separator(),
          check("p-left", "Sidebar", "CmdOrCtrl+["), check("p-right", "Panel", "CmdOrCtrl+]"), separator(),
          header("Cameras"), check("l-one", "One big", "Alt+Ctrl+1"), check("l-two", "Two across", "Alt+Ctrl+2"),
          check("l-three", "Three across", "Alt+Ctrl+3"), check("l-quad", "Quad", "Alt+Ctrl+4"),
          check("l-info", "Camera details"), separator(), item("reload", "Reload", "CmdOrCtrl+R"), separator(),
          item("z-in", "Larger text", "CmdOrCtrl+="), item("z-out", "Smaller text", "CmdOrCtrl+-"),
          item("z-0", "Actual size", "CmdOrCtrl+0")}},
        {"Window",
         {header("Media Center"), check("t-send", "Send", "Alt+CmdOrCtrl+1"),
          check("t-sent", "Sent", "Alt+CmdOrCtrl+2"), check("t-settings", "Settings", "Alt+CmdOrCtrl+3"),
          check("t-local", "Local Media Player", "Alt+CmdOrCtrl+4"), separator(), header("Panel"),
          check("r-sel", "Selects", "Ctrl+1"), check("r-notes", "Notes", "Ctrl+2"),
          check("r-tr", "Transcript", "Ctrl+3"), check("r-audio", "Audio", "Ctrl+4"),
          item("r-clean", "Clean speech", "Ctrl+5"), item("r-specs", "Specs", "Ctrl+6"), separator(),
          item("reset-layout", "Reset layout"), separator(), standard("minimise", "Minimise", "CmdOrCtrl+M"),
          standard("zoom-window", "Zoom")}},
        {"Help",
         {item("manual", "Quillfen manual"), item("keys", "Keyboard shortcuts", "CmdOrCtrl+/"),
          item("news", "What\u2019s new"), separator(), item("support", "Feedback and contact\u2026"),
          item("browser", "Open Quillfen in your browser")}},
    };
    return table;
}

// Splits the text at each '+', treating every word but the last as a modifier and the last as the
// key; an unknown modifier or an empty key gives none. For "Shift+CmdOrCtrl+S", Shift and Control
// are set and the key "S" is lowercased, giving "<Shift><Control>s". "Ctrl+1" gives
// "<Control><Super>1", and "CmdOrCtrl+," maps the comma to give "<Control>comma". Modifiers are
// written in one fixed order whatever the input order.
std::optional<std::string> gtk_accelerator(std::string_view shortcut) {
    static const std::map<std::string, std::string> key_names = {
        {",", "comma"}, {"[", "bracketleft"}, {"]", "bracketright"}, {"=", "equal"},
        {"-", "minus"}, {"/", "slash"},       {".", "period"},       {";", "semicolon"},
    };
    bool control = false, shift = false, alt = false, super = false;
    std::string key;
    size_t start = 0;
    // The loop also runs when start equals the size, so a trailing '+' as in "Ctrl+" yields an
    // empty last word and thus no accelerator.
    while (start <= shortcut.size()) {
        size_t plus = shortcut.find('+', start);
        if (plus == start && plus + 1 == shortcut.size()) plus = std::string_view::npos;  // "Ctrl++"
        std::string word(shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) {
            key = word;
            break;
        }
        std::string lower = word;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "cmd" || lower == "command") control = true;
        else if (lower == "ctrl" || lower == "control") super = true, control = true;
        else if (lower == "shift") shift = true;
        else if (lower == "alt" || lower == "option") alt = true;
        else if (lower == "super" || lower == "meta") super = true;
        else return std::nullopt;
        start = plus + 1;
    }
    if (key.empty()) return std::nullopt;
    // Punctuation becomes its GDK key name. Other single characters are lowercased so the
    // unshifted key is named, and longer words pass unchanged.
    if (auto it = key_names.find(key); it != key_names.end()) key = it->second;
    else if (key.size() == 1) key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
    std::string accel = std::string(shift ? "<Shift>" : "") + (control ? "<Control>" : "") + (alt ? "<Alt>" : "") +
                        (super ? "<Super>" : "") + key;
    guint keyval = 0;
    GdkModifierType mods{};
    // GTK decides whether the text is a real accelerator: a keyval of 0 means it could not read
    // it, and the shortcut is dropped.
    gtk_accelerator_parse(accel.c_str(), &keyval, &mods);
    if (keyval == 0) return std::nullopt;
    return accel;
}

// Only the first call builds. Later calls return the same model whatever app they pass, so actions
// are added only to the application given on the first call.
common::Result<GMenuModel*> build_app_menu(GtkApplication* app) {
    platform::assert_main_thread("build_app_menu");
    static GMenu* bar = nullptr;
    if (bar) return G_MENU_MODEL(bar);
    actions = g_simple_action_group_new();
    GMenu* menu_bar = g_menu_new();
    for (const MenuSpec& spec : app_menu_table()) {
        GMenu* menu = g_menu_new();
        GMenu* section = g_menu_new();
        size_t index = 0;
        for (const MenuEntry& entry : spec.entries) {
            ++index;
            // A separator closes the current section into the menu and starts a fresh one; the
            // last open section is appended after the loop.
            if (entry.kind == MenuKind::separator) {  // GTK draws sections apart
                g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
                g_object_unref(section);
                section = g_menu_new();
                continue;
            }
            // Header positions repeat across menus, so the menu title is appended. GAction names
            // may not contain spaces, hence the replacement next.
            std::string name = action_name(entry, index) + (entry.kind == MenuKind::header ? "-" + spec.title : "");
            std::replace(name.begin(), name.end(), ' ', '-');
            GSimpleAction* action = make_action(entry, name);
            g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(action));
            // The same action sits in both maps. The menu items' "app." names resolve through the
            // application, while the private group serves menu_actions() when no application is
            // given.
            if (app) g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
            if (entry.kind == MenuKind::check) {
                std::lock_guard lock(checks_mutex);
                menu_checks.emplace_back(entry.id, action);  // the group keeps it alive
            }
            g_object_unref(action);
            std::string detailed = "app." + name;
            GMenuItem* menu_item = g_menu_item_new(entry.label.c_str(), detailed.c_str());
            std::optional<std::string> accel = entry.shortcut ? gtk_accelerator(*entry.shortcut) : std::nullopt;
            if (accel) {
                // The "accel" attribute only shows the shortcut beside the label; the binding that
                // makes the key work is set on the application when there is one.
                g_menu_item_set_attribute(menu_item, "accel", "s", accel->c_str());
                if (app) {
                    const char* accels[] = {accel->c_str(), nullptr};
                    gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
                }
            }
            g_menu_append_item(section, menu_item);
            g_object_unref(menu_item);
        }
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        g_menu_append_submenu(menu_bar, spec.title.c_str(), G_MENU_MODEL(menu));
        g_object_unref(menu);
    }
    bar = menu_bar;  // built once, kept for the whole run
    return G_MENU_MODEL(bar);
}

GActionGroup* menu_actions() { return actions ? G_ACTION_GROUP(actions) : nullptr; }

std::optional<bool> menu_check_mark(const std::string& id) {
    std::lock_guard lock(checks_mutex);
    for (const auto& [check_id, action] : menu_checks) {
        if (check_id != id) continue;
        GVariant* state = g_action_get_state(G_ACTION(action));
        bool on = g_variant_get_boolean(state);
        g_variant_unref(state);
        return on;
    }
    return std::nullopt;
}

void add_menu_listener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(listeners_mutex);
    listeners.push_back(std::move(listener));
}

// Listeners run from a copy taken under the lock, so one added during dispatch gets only later
// events.
void send_menu_event(const std::string& id) {
    std::vector<std::function<void(const std::string&)>> copy;
    {
        std::lock_guard lock(listeners_mutex);
        copy = listeners;
    }
    // A menu choice never ends the program; one listener's failure leaves the others their turn.
    for (const auto& listener : copy) platform::run_guarded("a menu listener", [&] { listener(id); });
}

// For example, at 1.4 "z-in" asks for 1.5, which clamps back to 1.4. A value that is not finite is
// stored as null.
void set_zoom(double zoom) {
    double value = std::clamp(round_two(zoom), 0.7, 1.4);
    set_zoom_level(value);
    if (main_window()) set_main_zoom(value);
    // Off the main thread: the settings file may wait for another process, and
    // the window already shows the zoom, so the save waits for that process too.
    store_put_kept("zoom", std::isfinite(value) ? json(value) : json());
}

void show_about() {
    show_main_window();
    try {
        emit_plain_event("qf-about");
    } catch (...) {
    }
}

void set_update_check_starter(std::function<void()> starter) {
    std::lock_guard lock(update_check_mutex);
    update_check = std::move(starter);
}

// Zoom, about and reload are handled here and return without the page hearing of them. Every other
// id brings the window forward and goes to the page. "updates" also runs the installed starter,
// copied under the lock so that it runs without the lock held.
void on_menu_event(const std::string& id) {
    if (id == "z-0") return set_zoom(1.0);
    if (id == "z-in") return set_zoom(zoom_level() + 0.1);
    if (id == "z-out") return set_zoom(zoom_level() - 0.1);
    if (id == "about") return show_about();
    if (id == "reload") return reload_main();
    show_main_window();
    emit_menu(id);
    if (id == "updates") {
        std::function<void()> start;
        {
            std::lock_guard lock(update_check_mutex);
            start = update_check;
        }
        if (start) start();  // the starter only spawns the check
    }
}

// Every value is checked before any mark changes, so a bad member leaves all marks as they were,
// and ids naming no check item are ignored. Example: {"v-page": true} marks Page and leaves the
// other marks unchanged.
common::Result<void> set_menu_marks(const json& state) {
    if (!state.is_object()) return common::fail(wrong_type_text(state, "a map"));
    std::map<std::string, bool> marks;
    for (const auto& [id, value] : state.items()) {
        if (!value.is_boolean()) return common::fail(wrong_type_text(value, "a boolean"));
        marks[id] = value.get<bool>();
    }
    // The marks are GTK's: set on the main thread.
    platform::call_on_main([&marks] {
        std::lock_guard lock(checks_mutex);
        for (const auto& [id, action] : menu_checks)
            if (auto it = marks.find(id); it != marks.end())
                g_simple_action_set_state(action, g_variant_new_boolean(it->second));
    });
    return {};
}

CommandResult menu_state_command(const CommandArgs& args) {
    if (auto set = set_menu_marks(args.json("state")); !set)
        return std::unexpected(arg_error(args.command(), "state", set.error()));
    return Reply::null();
}

}  // namespace app
