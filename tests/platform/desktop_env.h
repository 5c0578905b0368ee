#pragma once
// The desktop of this program's tests, set up once per process (GIO reads
// these places once): a temporary data and config home with a recorder
// program made the default for https and mail links and for folders, and a
// private session bus.

#include <filesystem>
#include <string>

namespace platform {

struct Desktop {
    static inline std::filesystem::path root, log;  // log: what the recorder was given
    static inline int bus_pid = -1;
};

// A program at path that appends each argument as a line to log.
void write_recorder(const std::filesystem::path& path, const std::filesystem::path& log);

// What the recorder wrote to the log (the desktop's unless named).
std::string recorded(const std::filesystem::path& log = Desktop::log);

// Spins the main loop until the recorder wrote a whole line or the time runs out.
std::string wait_recorded(const std::filesystem::path& log = Desktop::log);

}  // namespace platform
