#pragma once
// The system's file index, asked by file name. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace platform {

// The index tool's command on this system; the name is appended after it.
// plocate, case-insensitive, matching the base name.
std::vector<std::string> file_index_command();

// Runs command + {name} with no shell and answers its standard output whole;
// its standard error is discarded and its exit status ignored. Glob characters
// of name are escaped, so the name is matched as it is. Fails only when the
// tool cannot be started (or read).
common::Result<std::string> run_file_index(const std::vector<std::string>& command, std::string_view name);

}  // namespace platform
