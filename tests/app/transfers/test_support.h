#pragma once
// Shared by the transfer tests: a temporary folder that also holds the
// settings store, small file helpers, this test program started again as a
// child, and the answers of commands dispatched as the page sends them.

#include <gtest/gtest.h>
#include <spawn.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"

extern char** environ;

namespace qf_test {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qf-transfers-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
        // The settings store lives here, never in the user's folders.
        ::setenv("XDG_DATA_HOME", (m_path / "data").c_str(), 1);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline std::string pattern_bytes(size_t size, uint32_t seed = 7) {
    std::string out(size, '\0');
    std::mt19937 random(seed);
    for (size_t i = 0; i < size; i += 4) {
        uint32_t value = random();
        for (size_t k = 0; k < 4 && i + k < size; ++k) out[i + k] = static_cast<char>(value >> (8 * k));
    }
    return out;
}

// Where two byte strings first differ (the shorter one's length when it
// begins the other); none when they are the same. Keeps the report of a
// failed comparison of big files short.
inline std::optional<size_t> first_difference(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return i;
    }
    if (a.size() != b.size()) return n;
    return std::nullopt;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts this test program again, running only `test`, with the variables of
// `env` ("NAME=value") in place of the same names; descriptor `out`, when
// given, becomes the child's descriptor 3. The child's id, or -1.
inline pid_t spawn_test_child(const std::string& test, const std::vector<std::string>& env, int out = -1) {
    std::vector<std::string> env_text = env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& given : env) replaced |= entry.starts_with(given.substr(0, given.find('=') + 1));
        if (!replaced) env_text.emplace_back(entry);
    }
    std::vector<char*> env_list;
    for (auto& text : env_text) env_list.push_back(text.data());
    env_list.push_back(nullptr);
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 3);
    pid_t child = -1;
    if (posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, env_list.data()) != 0) child = -1;
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// The answers of dispatched calls, as "ok {body}" or "error {text}". Shared
// with the responders, which may outlive a failed check.
class Answers {
public:
    explicit Answers(size_t count) : m_state(std::make_shared<State>(count)) {}
    void call(size_t slot, const std::string& name, const nlohmann::json& args) {
        auto answer = [state = m_state, slot](app::CommandResult r) {
            std::lock_guard lock(state->mutex);
            state->texts[slot] = r ? "ok " + r->body : "error " + r.error();
            state->changed.notify_all();
        };
        app::dispatch_command(app::Call{name, app::CallPayload::from_text(args.dump()), std::move(answer)});
    }
    // Waits until `ready` holds of the answers so far, asked at each answer and
    // every 20 ms for what else it looks at; false after a minute.
    bool wait(const std::function<bool(const std::vector<std::optional<std::string>>&)>& ready) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::unique_lock lock(m_state->mutex);
        while (!ready(m_state->texts)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            m_state->changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        return true;
    }
    std::optional<std::string> text(size_t slot) {
        std::lock_guard lock(m_state->mutex);
        return m_state->texts[slot];
    }

private:
    struct State {
        explicit State(size_t count) : texts(count) {}
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::optional<std::string>> texts;  // guarded by mutex
    };
    std::shared_ptr<State> m_state;
};

}  // namespace qf_test
