/*
 * Keeps running transfers in a map from a rising id to key and token, where several entries may
 * share one key; callers hold the registry's lock.
 */
#include "app/transfers/registry.h"

namespace app {

uint64_t register_transfer(TransferRegistry& registry, const std::string& key,
                           const common::CancelToken& token) {
    // Pre-increment, so the first id is 1.
    uint64_t id = ++registry.last_id;
    registry.entries.emplace(id, TransferEntry{key, token});
    return id;
}

bool unregister_transfer(TransferRegistry& registry, uint64_t id) {
    auto it = registry.entries.find(id);
    // An unknown id counts as freeing its key.
    if (it == registry.entries.end()) return true;
    // Moved out first because the erase destroys the entry and its key.
    std::string key = std::move(it->second.key);
    registry.entries.erase(it);
    for (const auto& [other, entry] : registry.entries) {
        if (entry.key == key) return false;
    }
    return true;
}

void cancel_key(TransferRegistry& registry, const std::string& key) {
    for (auto& [id, entry] : registry.entries) {
        if (entry.key == key) entry.cancel.cancel();
    }
}

void cancel_all(TransferRegistry& registry) {
    for (auto& [id, entry] : registry.entries) entry.cancel.cancel();
}

}  // namespace app
