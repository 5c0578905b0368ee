/*
 * Ties a transfer's registry entry to an object's lifetime. The constructor registers the key with
 * the object's own token and keeps the id. The destructor unregisters by that id and, when no
 * other entry holds the key and the transfer counts bytes, drops the key's count from `sent`.
 */
#include "app/transfers/registration.h"

namespace app {

RegisteredTransfer::RegisteredTransfer(Live& live, std::string key, bool counts_bytes)
    : m_live(live), m_key(std::move(key)), m_counts_bytes(counts_bytes) {
    m_id = m_live.transfers.with(
        [&](TransferRegistry& registry) { return register_transfer(registry, m_key, m_token); });
}

RegisteredTransfer::~RegisteredTransfer() {
    bool key_free = m_live.transfers.with(
        [&](TransferRegistry& registry) { return unregister_transfer(registry, m_id); });
    // Taken after the registry lock is released: the two are never held together.
    if (key_free && m_counts_bytes) sent_map_remove(m_live, m_key);
}

void sent_map_insert(Live& live, const std::string& key, uint64_t count) {
    // Overwrites any earlier count under the key.
    live.sent.with([&](auto& sent) { sent[key] = count; });
}

void sent_map_remove(Live& live, const std::string& key) {
    live.sent.with([&](auto& sent) { sent.erase(key); });
}

void cancel_transfers_by_key(Live& live, const std::string& key) {
    live.transfers.with([&](TransferRegistry& registry) { cancel_key(registry, key); });
}

}  // namespace app
