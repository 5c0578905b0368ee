#include "app/transfers/busy_status.h"

#include <mutex>

namespace app {
namespace {

std::mutex hooks_mutex;
std::function<void(const std::string&, const std::string&)> tray_text;  // guarded by hooks_mutex
std::function<void()> menu_rebuild;                                       // guarded by hooks_mutex
std::function<void()> restart;                                            // guarded by hooks_mutex

template <class F>
F copy_hook(const F& hook) {
    std::lock_guard lock(hooks_mutex);
    return hook;
}

}  // namespace

void set_tray_text_hook(std::function<void(const std::string&, const std::string&)> hook) {
    std::lock_guard lock(hooks_mutex);
    tray_text = std::move(hook);
}

void set_menu_rebuild_hook(std::function<void()> hook) {
    std::lock_guard lock(hooks_mutex);
    menu_rebuild = std::move(hook);
}

void set_restart_hook(std::function<void()> hook) {
    std::lock_guard lock(hooks_mutex);
    restart = std::move(hook);
}

// Hooks run outside the lock: they may take Live's locks or block.
void show_tray_text(const std::string& label, const std::string& tooltip) {
    if (auto hook = copy_hook(tray_text)) hook(label, tooltip);
}

void rebuild_tray_menu() {
    if (auto hook = copy_hook(menu_rebuild)) hook();
}

void restart_into_update() {
    if (auto hook = copy_hook(restart)) hook();
}

}  // namespace app
