#pragma once
// A fixture whose application data folder is a fresh temporary folder.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace app {

class TempDataHome : public testing::Test {
protected:
    void SetUp() override {
        m_home = std::filesystem::temp_directory_path() / ("qf-data-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_home);
        ::setenv("XDG_DATA_HOME", m_home.c_str(), 1);
        m_file = m_home / "app.quillfen.desktop" / "state.json";
    }
    void TearDown() override { std::filesystem::remove_all(m_home); }

    std::filesystem::path m_home;
    std::filesystem::path m_file;  // the settings file
};

}  // namespace app
