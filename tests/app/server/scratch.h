#pragma once
// A fresh folder per test process: ctest runs the tests of this program in
// parallel processes, which must not rewrite each other's files.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"

namespace app::testing_scratch {

inline std::filesystem::path scratch_folder(const std::string& name) {
    auto folder = std::filesystem::temp_directory_path() /
                  ("qf-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Saves a project file as the store keeps it, below the data home the test
// set in XDG_DATA_HOME.
inline void save_project(const std::filesystem::path& data_home, const std::string& id,
                         const std::string& text) {
    auto projects = data_home / platform::bundle_identifier / "projects";
    std::filesystem::create_directories(projects);
    std::ofstream(projects / (id + ".json")) << text;
}

}  // namespace app::testing_scratch
