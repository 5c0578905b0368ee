#pragma once
// Live: the one application state, made once at start and never replaced.
// Each field has its own lock; hold one at a time, only to copy or change it,
// and never while emitting events.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/transfers/registry.h"

namespace app {

class TrayItem;  // the status-bar item

// A value behind its own lock.
template <class T>
class Locked {
public:
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(m_mutex);
        return f(m_value);
    }
    T copy() {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

private:
    std::mutex m_mutex;
    T m_value{};  // guarded by m_mutex
};

struct Live {
    Locked<std::map<std::string, uint64_t>> sent;      // transfer key -> bytes moved
    Locked<TransferRegistry> transfers;
    Locked<std::shared_ptr<TrayItem>> tray;
    Locked<std::optional<nlohmann::json>> update;      // {"version", "notes"} waiting to install
    Locked<bool> update_later;                         // install after the running transfer
};

// The process's Live, made on first use.
Live& live_state();

}  // namespace app
