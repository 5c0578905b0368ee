#pragma once
// Shared by the transfer tests: a temporary folder that also holds the
// settings store, small file helpers, and this test program started again
// as a child.

#include <gtest/gtest.h>
#include <spawn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace qf_test
