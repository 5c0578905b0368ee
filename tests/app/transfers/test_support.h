#pragma once
// Shared by the transfer tests: a temporary folder that also holds the
// settings store, and small file helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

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

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qf_test
