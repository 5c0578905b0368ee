#pragma once
// A transfer's time in the registry: registered under the page's key with a
// fresh token for as long as the object lives. Ending it unregisters, and when
// no other transfer holds the key, removes the key's byte count from `sent`.
// Thread-safe.

#include <cstdint>
#include <string>

#include "app/live.h"
#include "common/cancel.h"

namespace app {

class RegisteredTransfer {
public:
    // counts_bytes: uploads and downloads report a byte count under the key.
    RegisteredTransfer(Live& live, std::string key, bool counts_bytes = true);
    ~RegisteredTransfer();
    RegisteredTransfer(const RegisteredTransfer&) = delete;
    RegisteredTransfer& operator=(const RegisteredTransfer&) = delete;

    const common::CancelToken& token() const { return m_token; }

private:
    Live& m_live;
    std::string m_key;
    bool m_counts_bytes;
    common::CancelToken m_token;
    uint64_t m_id;
};

// The key's entry in `sent` becomes count.
void sent_map_insert(Live& live, const std::string& key, uint64_t count);
void sent_map_remove(Live& live, const std::string& key);

// qf_abort: cancels every running transfer under the key; answers null.
void cancel_transfers_by_key(Live& live, const std::string& key);

}  // namespace app
