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
    // Returns 0 when a run of `work` that began after this call returned 0;
    // else the failure (an errno) of such a run. `work` runs on the calling
    // thread when this caller leads the run.
    int run(const std::function<int()>& work);

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    uint64_t m_started = 0;   // guarded by m_mutex: runs begun
    uint64_t m_finished = 0;  // guarded by m_mutex: the latest run ended
    bool m_running = false;   // guarded by m_mutex
    // Guarded by m_mutex: the latest failed run. A later run that succeeds
    // does not make up for it (an fsync error drops the unwritten pages), so
    // every caller it served sees the failure.
    uint64_t m_failed = 0;
    int m_failed_error = 0;
};

}  // namespace app
