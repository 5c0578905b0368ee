#pragma once
// Keeping the system awake: a slot that holds at most one keep-awake
// activity (logind's idle and sleep inhibitor over the system D-Bus). Without
// a bus the slot still records on and off. Thread-safe.

#include <mutex>
#include <string>

namespace platform {

class ActivitySlot {
public:
    ActivitySlot() = default;
    ~ActivitySlot();
    ActivitySlot(const ActivitySlot&) = delete;
    ActivitySlot& operator=(const ActivitySlot&) = delete;

    // On: begins an activity unless one is held. Off: ends the held one.
    void set(bool on, const std::string& reason);
    bool held();       // on, whether or not the system took it
    bool inhibiting();  // the system holds an inhibitor for it

private:
    std::mutex m_mutex;
    bool m_held = false;  // guarded by m_mutex
    int m_fd = -1;        // the inhibitor's descriptor; guarded by m_mutex
};

}  // namespace platform
