/*
 * Keeps the media server's base URL behind one mutex; media_base returns a copy, which a later
 * set_media_base leaves unchanged.
 */
#include "app/server/media_base.h"

#include <mutex>
#include <utility>

namespace app {

namespace {
std::mutex base_mutex;
std::string base_text;  // guarded by base_mutex
}  // namespace

std::string media_base() {
    std::lock_guard lock(base_mutex);
    return base_text;
}

void set_media_base(std::string base) {
    std::lock_guard lock(base_mutex);
    base_text = std::move(base);
}

}  // namespace app
