#pragma once
// One thread that runs jobs one at a time, in the order they were posted. The
// thread starts with the first job and never stops; keep the worker for the
// whole process (it is never destroyed). A job that throws loses only itself.
// Thread-safe.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace common {

class SerialWorker {
public:
    void post(std::function<void()> job);

private:
    void loop();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;  // guarded by m_mutex
    bool m_started = false;                    // guarded by m_mutex
};

}  // namespace common
