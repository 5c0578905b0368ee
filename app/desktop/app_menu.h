#pragma once
// The application menu: a GTK menu bar made from a GMenuModel whose items
// are actions of the application. Most items only tell the page which item
// was chosen ("qf-menu"); zoom, reload, about and the update check are
// handled here. Check items show the page's layout; the page sets their
// marks with qf_menu_state. Menu events go to every menu listener in the
// order they were added. Main thread only, except where said.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "common/result.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GMenuModel GMenuModel;
typedef struct _GActionGroup GActionGroup;

namespace app {

enum class MenuKind { item, check, header, separator, standard };

struct MenuEntry {
    MenuKind kind;
    std::string id;                       // for standard items: the action's own name
    std::string label;
    std::optional<std::string> shortcut;  // in "CmdOrCtrl+Shift+S" form
};

struct MenuSpec {
    std::string title;
    std::vector<MenuEntry> entries;
};

// The six menus in order.
const std::vector<MenuSpec>& app_menu_table();

// A shortcut text as a GTK accelerator, or none when it cannot be read.
// "CmdOrCtrl" is Control; the Mac's own Control key, which would then clash
// with it, becomes Control+Super, so every shortcut stays unique. Not Shift:
// Shift with a digit arrives as the digit's shifted sign ("exclam"), which an
// accelerator on the digit never matches.
std::optional<std::string> gtk_accelerator(std::string_view shortcut);

// Makes the menu bar and its actions, once. app may be null (tests): the
// actions then live only in menu_actions().
[[nodiscard]] common::Result<GMenuModel*> build_app_menu(GtkApplication* app);

// The menu's actions by name ("m-" + id for page items); nullptr before the build.
GActionGroup* menu_actions();

// The mark of a check item, none for other ids.
std::optional<bool> menu_check_mark(const std::string& id);

// Menu listeners, application-wide: each gets every chosen id, in the order added.
void add_menu_listener(std::function<void(const std::string& id)> listener);
void send_menu_event(const std::string& id);

// The menu bar's listener.
void on_menu_event(const std::string& id);

// Rounds to two decimals, clamps to 0.7 to 1.4, applies, and queues the save
// of "zoom", which waits for another process's lock on the settings.
void set_zoom(double zoom);

// Shows the window "main" and sends "qf-about".
void show_about();

// The manual update check the "updates" item starts (installed by the updater). Thread-safe.
void set_update_check_starter(std::function<void()> starter);

// Sets the marks of the check items named in state (id -> boolean); an error
// changes nothing. Any thread: the marks are set on the main thread.
[[nodiscard]] common::Result<void> set_menu_marks(const nlohmann::json& state);

CommandResult menu_state_command(const CommandArgs& args);

}  // namespace app
