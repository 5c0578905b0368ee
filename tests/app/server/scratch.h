#pragma once
// A fresh folder per test process: ctest runs the tests of this program in
// parallel processes, which must not rewrite each other's files.

#include <unistd.h>

#include <filesystem>
#include <string>

namespace app::testing_scratch {

inline std::filesystem::path scratch_folder(const std::string& name) {
    auto folder = std::filesystem::temp_directory_path() /
                  ("qf-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace app::testing_scratch
