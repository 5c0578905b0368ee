#pragma once
// Keeping the system awake: a slot that holds at most one keep-awake
// activity (logind's idle and sleep inhibitor over the system D-Bus). The bus
// is never called on the caller's thread: one thread of the process takes and
// releases inhibitors, in the order the slots were set, so a slow bus holds up
// no window. Without a bus the slot still records on and off. Thread-safe.

#include <memory>
#include <string>

namespace platform {

class ActivitySlot {
public:
    ActivitySlot();
    ~ActivitySlot();  // a held inhibitor is released soon after
    ActivitySlot(const ActivitySlot&) = delete;
    ActivitySlot& operator=(const ActivitySlot&) = delete;

    // On: begins an activity unless one is held. Off: ends the held one.
    // Returns at once.
    void set(bool on, const std::string& reason);
    bool held();  // on, whether or not the system took it
    // Whether the system holds an inhibitor for the slot, once the changes
    // set so far have reached the bus. Blocks until then: not for the main thread.
    bool inhibiting();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace platform
