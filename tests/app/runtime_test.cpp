#include "app/runtime.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/live.h"
#include "app/transfers/progress.h"
#include "app/transfers/test_support.h"

namespace app {
namespace {

// A storage that accepts every connection and never reads from it.
class NeverReads {
public:
    NeverReads() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listen, 4096);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] {
            for (;;) {
                int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0 && errno == EINTR) continue;
                if (fd < 0) return;
                std::lock_guard lock(m_mutex);
                m_fds.push_back(fd);
            }
        });
    }
    ~NeverReads() {
        ::shutdown(m_listen, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listen);
        for (int fd : m_fds) ::close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/up"; }
    size_t accepted() {
        std::lock_guard lock(m_mutex);
        return m_fds.size();
    }

private:
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<int> m_fds;  // guarded by m_mutex
};

// Transfers may stall for good (no read time-outs): more of them than their
// pool has threads must leave short commands, local files and engine jobs
// answering at once, and the transfers past the bound are refused, not queued.
TEST(Pools, StalledTransfersHoldUpNoOtherCommand) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;  // a socket and a file per upload
    ::setrlimit(RLIMIT_NOFILE, &files);
    qf_test::TempFolder temp;
    const auto file = temp.path() / "clip.mxf";
    qf_test::write_file(file, qf_test::pattern_bytes(4096));
    NeverReads storage;

    constexpr size_t stalled = 1100;
    const std::string refused = "error couldn't start the command: no thread could be started";
    qf_test::Answers uploads(stalled);
    for (size_t i = 0; i < stalled; ++i) {
        uploads.call(i, "qf_put",
                     {{"key", "stall"}, {"path", file.string()}, {"offset", 0}, {"len", 4096},
                      {"url", storage.url()}, {"headers", nlohmann::json::object()}});
    }
    size_t refusals = 0;
    bool settled = uploads.wait([&](const auto& texts) {
        refusals = std::ranges::count(texts, std::optional<std::string>(refused));
        return storage.accepted() + refusals == stalled;
    });

    struct Case {
        std::string name;
        nlohmann::json args;
        std::string want;
    };
    std::vector<Case> cases = {
        {"qf_read", {{"path", file.string()}, {"offset", 0}, {"len", 4}}, "ok " + qf_test::pattern_bytes(4)},
        {"qf_stat", {{"paths", {file.string()}}}, "ok [{\"path\":\"" + file.string() + "\""},
        {"qf_save", {{"name", ""}}, R"(ok {"cut":true,"save":true})"},
        {"qf_still", {{"path", ""}}, "ok \x01"},
        {"qf_project_get", {{"id", "p1"}}, "ok null"},
    };
    qf_test::Answers local(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) local.call(i, cases[i].name, cases[i].args);
    auto all_answered = [](const auto& texts) {
        return std::ranges::all_of(texts, [](const auto& text) { return text.has_value(); });
    };
    bool answered = local.wait(all_answered);

    qf_abort(live_state(), "stall");
    EXPECT_TRUE(uploads.wait(all_answered));
    for (size_t i = 0; i < stalled; ++i) {
        auto text = uploads.text(i);
        EXPECT_TRUE(text == "error cancelled" || text == refused) << text.value_or("no answer");
    }
    ASSERT_TRUE(settled) << storage.accepted() << " uploads arrived, " << refusals << " refused";
    EXPECT_GE(refusals, stalled - 1024);
    EXPECT_GT(storage.accepted(), 0u);
    ASSERT_TRUE(answered) << "a command waited behind the transfers";
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(local.text(i)->starts_with(cases[i].want)) << *local.text(i);
    }
}

// Jobs posted while a thread is idle still get a thread each: one job that
// stalls for good must not hold up the others behind it.
TEST(Pools, JobsPostedToAnIdleThreadEachRunAtOnce) {
    std::promise<void> quick;
    ASSERT_TRUE(spawn_blocking([&quick] { quick.set_value(); }));
    quick.get_future().wait();  // its thread now waits idle for the next job

    // Shared with the jobs, which may outlive a failed check.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;        // guarded by mutex
        bool released = false;  // guarded by mutex
    };
    auto state = std::make_shared<State>();
    constexpr int jobs = 4;
    for (int i = 0; i < jobs; ++i) {
        ASSERT_TRUE(spawn_blocking([state] {
            std::unique_lock lock(state->mutex);
            ++state->started;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        }));
    }
    std::unique_lock lock(state->mutex);
    bool all = state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->started == jobs; });
    state->released = true;
    state->changed.notify_all();
    EXPECT_TRUE(all) << state->started << " of " << jobs << " jobs started";
}

}  // namespace
}  // namespace app
