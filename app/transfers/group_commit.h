#pragma once
// Work that several threads each need done after their own changes, such as
// the fsync of a file they all write or the rewrite of a note they all add
// to. A caller waits for a run that began after its call and starts one only
// when none is running, so callers that arrive together share one run instead
// of queueing one each. Runs never overlap. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace app {

class GroupCommit {
public:
    // Taken before a caller's changes begin: the first run that may have
    // seen any of them.
    uint64_t ticket();

    // Returns 0 when a run of `work` that began after this call returned 0 and
    // no run from `since` on failed; else the failure (an errno). A failed
    // fsync drops the pages it could not write, so a later run that succeeds
    // does not make up for it. `work` runs on the calling thread when this
    // caller leads the run.
    int run(uint64_t since, const std::function<int()>& work);

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    uint64_t m_started = 0;   // guarded by m_mutex: runs begun
    uint64_t m_finished = 0;  // guarded by m_mutex: the latest run ended
    bool m_running = false;   // guarded by m_mutex
    uint64_t m_failed = 0;    // guarded by m_mutex: the latest failed run
    int m_failed_error = 0;   // guarded by m_mutex
};

}  // namespace app
