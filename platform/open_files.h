#pragma once
// How many files and sockets this process may hold open. Thread-safe.

#include <cstdint>

#include "common/result.h"

namespace platform {

// Raises the process's soft limit on open descriptors to its hard limit, so
// that many idle connections can't use up the descriptors a server needs to
// answer anyone. Answers the soft limit now in force.
[[nodiscard]] common::Result<uint64_t> raise_open_file_limit();

}  // namespace platform
