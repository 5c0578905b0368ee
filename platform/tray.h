#pragma once
// The status-bar item of the desktop: a StatusNotifierItem with a menu
// exported over com.canonical.dbusmenu (libayatana-appindicator). Without a
// panel the item still builds and stays unseen. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace platform {

class TrayIcon {
public:
    // id names the item on the bus; the icon is icon_name.png in icon_folder.
    [[nodiscard]] static common::Result<std::unique_ptr<TrayIcon>> create(const std::string& id,
                                                                          const std::filesystem::path& icon_folder,
                                                                          const std::string& icon_name);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Replaces the menu with plain items (id, label) in order; choosing one
    // calls on_chosen with its id. The previous menu stays on failure.
    [[nodiscard]] common::Result<void> set_menu(const std::vector<std::pair<std::string, std::string>>& items,
                                                std::function<void(const std::string& id)> on_chosen);
    // The text beside the icon (empty clears it).
    void set_label(const std::string& label);
    // The item's title; the panels show it as the item's tooltip.
    void set_title(const std::string& title);

private:
    explicit TrayIcon(AppIndicator* indicator) : m_indicator(indicator) {}

    AppIndicator* m_indicator;
    GtkWidget* m_menu = nullptr;  // the installed menu; we hold a reference
};

}  // namespace platform
