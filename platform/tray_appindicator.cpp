/*
 * Builds the status-bar item with libayatana-appindicator and gives it a GTK menu whose items call
 * back through one callback shared per menu. Each item carries a heap ItemChoice freed by its
 * signal's destroy notifier, so a choice lives as long as its item; the TrayIcon holds its own
 * reference on the installed menu and drops it on replacement or destruction.
 */
#include "platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/main_thread.h"

namespace platform {
namespace {

using Chosen = std::function<void(const std::string&)>;

// One per menu item: its id plus the menu's callback, shared so one callback serves every item of
// that menu.
struct ItemChoice {
    std::string id;
    std::shared_ptr<Chosen> on_chosen;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* choice = static_cast<ItemChoice*>(data);
    // Guarded because this runs as a GTK signal handler, where an escaping exception must not
    // reach the main loop.
    run_guarded("a status-bar choice", [&] { (*choice->on_chosen)(choice->id); });
}

}  // namespace

common::Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const std::string& id,
                                                           const std::filesystem::path& icon_folder,
                                                           const std::string& icon_name) {
    assert_main_thread("TrayIcon::create");
    AppIndicator* indicator =
        app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return common::fail("the status-bar item could not be made");
    if (!icon_folder.empty()) app_indicator_set_icon_theme_path(indicator, icon_folder.c_str());
    app_indicator_set_icon_full(indicator, icon_name.c_str(), "Quillfen");
    // Made active so that it shows; a passive item stays hidden.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<TrayIcon>(new TrayIcon(indicator));
}

TrayIcon::~TrayIcon() {
    g_object_unref(m_indicator);
    if (m_menu) g_object_unref(m_menu);
}

common::Result<void> TrayIcon::set_menu(const std::vector<std::pair<std::string, std::string>>& items,
                                        std::function<void(const std::string&)> on_chosen) {
    assert_main_thread("TrayIcon::set_menu");
    auto shared = std::make_shared<Chosen>(std::move(on_chosen));
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return common::fail("the status-bar menu could not be made");
    // Takes the floating reference, so the menu stays alive after being handed to the indicator
    // until this object releases it.
    g_object_ref_sink(menu);
    for (const auto& [id, label] : items) {
        GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
        g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new ItemChoice{id, shared},
                              [](gpointer data, GClosure*) { delete static_cast<ItemChoice*>(data); },
                              GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // The new menu is installed before the old one is destroyed, so the indicator is moved off the
    // old menu first.
    app_indicator_set_menu(m_indicator, GTK_MENU(menu));
    if (m_menu) {
        gtk_widget_destroy(m_menu);  // its items and their choices go with it
        g_object_unref(m_menu);
    }
    m_menu = menu;
    return {};
}

void TrayIcon::set_label(const std::string& label) {
    assert_main_thread("TrayIcon::set_label");
    app_indicator_set_label(m_indicator, label.c_str(), "");
}

void TrayIcon::set_title(const std::string& title) {
    assert_main_thread("TrayIcon::set_title");
    app_indicator_set_title(m_indicator, title.c_str());
}

}  // namespace platform
