#include "app/runtime.h"

#include <asio.hpp>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/job_file.h"

namespace app {
namespace {

void report_escaped(const char* what) { std::fprintf(stderr, "quillfen: a task failed: %s\n", what); }
void report_no_thread(const char* what) { std::fprintf(stderr, "quillfen: couldn't start a thread: %s\n", what); }

// A job that throws loses its own work only; the thread goes on serving.
void run_caught(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        report_escaped(e.what());
    } catch (...) {
        report_escaped("unknown error");
    }
}

// Task threads: at least two, so one slow task does not hold up the rest.
struct TaskPool {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};

    // A task that throws loses its own work only; the thread goes on serving.
    void run_guarded() {
        while (true) {
            try {
                io.run();
                return;
            } catch (const std::exception& e) {
                report_escaped(e.what());
            } catch (...) {
                report_escaped("unknown error");
            }
        }
    }

    TaskPool() {
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
        for (unsigned i = 0; i < n; ++i) std::thread([this] { run_guarded(); }).detach();
    }
};

// A job that can be dropped while it waits for a thread.
struct Droppable {
    common::CancelToken token;
    std::function<void()> dropped;
};

// Grows a thread per waiting job up to a bound; idle threads leave after a while.
// A job may bring helpers of its own (the transfer pool's piece threads): a
// helper gets only a thread that is free now and never waits in the queue, so
// a job waiting for its helpers to end never waits for one that can't start.
// A job that finds every thread taken takes a helper's: the helper is
// recalled, and its thread runs the job once the helper has let go.
class BlockingPool {
public:
    // wait_when_full: a job that finds no thread of its own waits for a busy
    // one to come free; else it is refused.
    BlockingPool(unsigned max_threads, bool wait_when_full)
        : m_max_threads(max_threads), m_wait_when_full(wait_when_full) {}

    // Idle threads past a lowered bound leave before this returns.
    void set_bound(unsigned max_threads) {
        std::unique_lock lock(m_mutex);
        m_max_threads = max_threads;
        m_wake.notify_all();
        m_left.wait(lock, [&] { return m_threads <= m_max_threads || m_idle == 0; });
    }

    // `drop`, when given, ends the job while it waits for a recalled helper's
    // thread: its token's cancel takes the job off that thread, and its
    // `dropped` runs on a task thread instead of the work.
    bool post(std::function<void()> work, std::optional<Droppable> drop = std::nullopt) {
        std::shared_ptr<Helper> recalled;
        {
            std::lock_guard lock(m_mutex);
            Job job{std::move(work), nullptr};
            if (start_locked(job)) return true;
            recalled = take_helper_locked();
            if (!recalled) {
                // A running thread takes the job when it is free; with none, nobody would.
                if (!m_wait_when_full || m_threads == 0) return false;
                m_jobs.push_back(std::move(job));
                return true;
            }
            recalled->next = std::move(job.work);
            if (drop) recalled->dropped = std::move(drop->dropped);
        }
        recalled->recall.cancel();  // outside the lock: it wakes whatever the helper waits on
        // Outside the lock too: a token cancelled already calls back at once.
        if (drop) drop->token.on_cancel([this, recalled] { drop_waiting(recalled); });
        return true;
    }

    // Helpers are taken back first from the group that has the most.
    bool post_helper(std::function<void()> work, common::CancelToken recall, const void* group) {
        std::lock_guard lock(m_mutex);
        auto helper = std::make_shared<Helper>(group, std::move(recall));
        Job job{std::move(work), helper};
        if (!start_locked(job)) return false;
        m_helpers[group].push_back(std::move(helper));
        return true;
    }

private:
    struct Helper {
        Helper(const void* group, common::CancelToken recall) : group(group), recall(std::move(recall)) {}
        const void* group;
        common::CancelToken recall;
        bool recalled = false;          // guarded by m_mutex
        std::function<void()> next;     // guarded by m_mutex: the job that takes the thread
        std::function<void()> dropped;  // guarded by m_mutex: runs instead when that job is dropped
    };

    // Takes the job that waits for the helper's thread off it, if it still
    // waits. Called back by the job's token, perhaps under the caller's
    // locks: the job's own ending runs later on a task thread.
    void drop_waiting(const std::shared_ptr<Helper>& helper) {
        std::function<void()> work, dropped;
        {
            std::lock_guard lock(m_mutex);
            if (!helper->next) return;
            work = std::move(helper->next);
            dropped = std::move(helper->dropped);
            helper->next = nullptr;
            helper->dropped = nullptr;
        }
        spawn_task([work = std::move(work), dropped = std::move(dropped)]() mutable {
            work = nullptr;  // what it holds goes first
            if (dropped) dropped();
        });
    }
    struct Job {
        std::function<void()> work;
        std::shared_ptr<Helper> helper;  // none for a job of its own
    };

    // Hands the job to an idle thread or a new one. False, with the job left
    // as it was, when neither is free.
    bool start_locked(Job& job) {
        // An idle thread counts as idle until it wakes: only as many queued jobs
        // as there are idle threads may wait for them, the rest get new threads.
        m_jobs.push_back(std::move(job));
        if (m_idle >= m_jobs.size()) {
            m_wake.notify_one();
            return true;
        }
        if (m_threads < m_max_threads) {
            try {
                std::thread([this] { work_loop(); }).detach();
                ++m_threads;
                return true;
            } catch (const std::system_error& e) {
                report_no_thread(e.what());
            }
        }
        job = std::move(m_jobs.back());
        m_jobs.pop_back();
        return false;
    }

    // A helper of the group that has the most, the latest of them (it has done
    // the least); none when no helper runs.
    std::shared_ptr<Helper> take_helper_locked() {
        auto most = m_helpers.end();
        for (auto it = m_helpers.begin(); it != m_helpers.end(); ++it) {
            if (most == m_helpers.end() || it->second.size() > most->second.size()) most = it;
        }
        if (most == m_helpers.end()) return nullptr;
        auto helper = std::move(most->second.back());
        most->second.pop_back();
        if (most->second.empty()) m_helpers.erase(most);
        helper->recalled = true;
        return helper;
    }

    void forget_helper_locked(const std::shared_ptr<Helper>& helper) {
        auto group = m_helpers.find(helper->group);
        if (group == m_helpers.end()) return;
        std::erase(group->second, helper);
        if (group->second.empty()) m_helpers.erase(group);
    }

    void work_loop() {
        std::unique_lock lock(m_mutex);
        while (true) {
            if (m_jobs.empty()) {
                ++m_idle;
                bool woke = m_wake.wait_for(lock, std::chrono::seconds(10),
                                            [&] { return !m_jobs.empty() || m_threads > m_max_threads; });
                --m_idle;
                if (!woke || m_jobs.empty()) {
                    --m_threads;
                    m_left.notify_all();
                    return;
                }
            }
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // A recalled helper's thread goes on with the job that recalled it.
            while (job.work) {
                auto work = std::move(job.work);
                lock.unlock();
                run_caught(work);
                work = nullptr;
                lock.lock();
                if (!job.helper) break;
                if (!job.helper->recalled) forget_helper_locked(job.helper);
                job.helper->dropped = nullptr;  // the job runs: nothing is left to drop
                job = Job{std::move(job.helper->next), nullptr};
            }
        }
    }

    unsigned m_max_threads;  // guarded by m_mutex
    const bool m_wait_when_full;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_left;  // a thread left
    std::deque<Job> m_jobs;          // guarded by m_mutex
    unsigned m_threads = 0;          // guarded by m_mutex
    unsigned m_idle = 0;             // guarded by m_mutex
    // Helpers queued or running and not recalled, by group.
    std::map<const void*, std::vector<std::shared_ptr<Helper>>> m_helpers;  // guarded by m_mutex
};

// Never destroyed: detached threads may still run while the process exits.
TaskPool& tasks() {
    static TaskPool* pool = new TaskPool;
    return *pool;
}

// Long jobs: a thread each. The bound only stops a runaway page; a job may
// stall for good, so it is far above what runs at once, and a job past it is
// refused rather than queued behind jobs that may never end.
constexpr unsigned long_job_threads = 1024;

BlockingPool& blocking() {
    static BlockingPool* pool = new BlockingPool(long_job_threads, false);
    return *pool;
}

// Transfers have no read time-outs and may stall for good: their own bound,
// so stalled ones never leave local work without a thread.
BlockingPool& transfers() {
    static BlockingPool* pool = new BlockingPool(long_job_threads, false);
    return *pool;
}

// Short commands: a few threads are plenty, and no long job ever takes one.
BlockingPool& commands() {
    static BlockingPool* pool = new BlockingPool(8, true);
    return *pool;
}

}  // namespace

void spawn_task(std::function<void()> work) { asio::post(tasks().io, std::move(work)); }

bool spawn_command(std::function<void()> work) { return commands().post(std::move(work)); }

bool spawn_blocking(std::function<void()> work) { return blocking().post(std::move(work)); }

bool spawn_transfer(std::function<void()> work, common::CancelToken token, std::function<void()> dropped) {
    return transfers().post(std::move(work), Droppable{std::move(token), std::move(dropped)});
}

bool spawn_transfer_helper(std::function<void()> work, common::CancelToken recall, const void* group) {
    return transfers().post_helper(std::move(work), std::move(recall), group);
}

void set_transfer_thread_bound(std::optional<unsigned> bound) {
    transfers().set_bound(bound.value_or(long_job_threads));
}

asio::io_context& task_context() { return tasks().io; }

void end_process(int code) {
    engine::remove_job_files_at_exit();  // the jobs end with the process
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace app
