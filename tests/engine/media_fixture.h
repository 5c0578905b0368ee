#pragma once
// Helpers of the engine tests: fixture paths, ffprobe of written files and the
// frame number that the "numbered" fixtures paint into each picture.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace testing_media {

inline std::string fixture(const std::string& name) { return std::string(QF_FIXTURE_DIR) + "/" + name; }

// The standard output of a command (fixed arguments, no user input).
inline std::string run_output(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
    return out;
}

// Nine vertical stripes, stripe k bright when bit k of the number is set;
// read in the middle row of RGBA pixels.
inline int picture_number(const uint8_t* rgba, uint32_t width, uint32_t height) {
    int number = 0;
    const uint8_t* row = rgba + size_t(height / 2) * width * 4;
    for (int k = 0; k < 9; ++k) {
        uint32_t x = uint32_t((k + 0.5) * width / 9.0);
        if (row[size_t(x) * 4 + 1] > 128) number |= 1 << k;
    }
    return number;
}

// A fresh folder for each test, removed after it.
class TempFolderTest : public testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("qf-media-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string out(const std::string& name) const { return (m_dir / name).string(); }

    std::filesystem::path m_dir;
};

}  // namespace testing_media
