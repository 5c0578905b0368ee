#pragma once
// StopFlags: a lock-guarded map from a text key to a shared stop flag. A job
// puts its flag before it starts and removes it when it ends; the stop command
// only sets a flag that is there. Thread-safe.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace common {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

class StopFlags {
public:
    // A fresh, unset flag under key, replacing any older one.
    StopFlag put(const std::string& key) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(m_mutex);
        m_flags[key] = flag;
        return flag;
    }

    // A fresh flag under key, or none when the key is already held: the test
    // and the insertion happen under one holding of the lock.
    StopFlag put_new(const std::string& key) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(m_mutex);
        if (!m_flags.try_emplace(key, flag).second) return nullptr;
        return flag;
    }

    // Removes the key only while it still holds this job's flag.
    void remove(const std::string& key, const StopFlag& flag) {
        std::lock_guard lock(m_mutex);
        auto it = m_flags.find(key);
        if (it != m_flags.end() && it->second == flag) m_flags.erase(it);
    }

    // Sets the key's flag; false when no job holds the key.
    bool stop(const std::string& key) {
        std::lock_guard lock(m_mutex);
        auto it = m_flags.find(key);
        if (it == m_flags.end()) return false;
        it->second->store(true);
        return true;
    }

    bool contains(const std::string& key) {
        std::lock_guard lock(m_mutex);
        return m_flags.contains(key);
    }

private:
    std::mutex m_mutex;
    std::map<std::string, StopFlag> m_flags;  // guarded by m_mutex
};

}  // namespace common
