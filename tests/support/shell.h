#pragma once
// Commands that test helpers run through the shell.

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace qf_test {

// The path in single quotes, for a command line (test paths hold no quote).
inline std::string shell_quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The command's first line of output, or empty when it fails.
inline std::string first_line_of(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::array<char, 256> line{};
    std::string out = std::fgets(line.data(), int(line.size()), pipe) ? line.data() : "";
    if (::pclose(pipe) != 0) return {};
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace qf_test
