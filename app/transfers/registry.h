#pragma once
// The registry of running transfers that the page can stop by key.
// Not thread-safe by itself: it lives behind the `transfers` lock of Live.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/cancel.h"

namespace app {

struct TransferEntry {
    std::string key;  // the page's transfer key ("locate" for the moved-media scan)
    common::CancelToken cancel;
};

struct TransferRegistry {
    std::optional<std::string> busy_title;  // declared by the page with qf_busy
    std::map<uint64_t, TransferEntry> entries;
    uint64_t last_id = 0;  // ids start at 1 and never repeat
};

uint64_t register_transfer(TransferRegistry& registry, const std::string& key,
                           const common::CancelToken& token);

// True unless another entry still holds the removed entry's key.
bool unregister_transfer(TransferRegistry& registry, uint64_t id);

// Cancels every entry with this key (entries stay until their transfer ends).
void cancel_key(TransferRegistry& registry, const std::string& key);
void cancel_all(TransferRegistry& registry);

}  // namespace app
