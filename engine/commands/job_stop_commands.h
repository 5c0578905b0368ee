#pragma once
// Stopping long jobs and dropping quick previews. A stop only raises the flag
// a running job registered; the job notices it at its next check and fails
// with "stopped". Thread-safe; answered at once.

#include <cstdint>
#include <string>

#include "app/commands.h"

namespace app {

// True when a job held the key and was told to stop.
bool qf_proxy_stop(const std::string& project, uint64_t n);
bool qf_preview_stop(const std::string& key);
bool qf_transcribe_stop(const std::string& path);  // "" reaches the model download

// Deletes one ".mp4" file that lies directly in the quick-preview folder
// (judged on resolved paths); false for anything else or a failed delete.
bool qf_preview_drop(const std::string& path);

CommandResult proxy_stop_command(const CommandArgs& args);
CommandResult preview_stop_command(const CommandArgs& args);
CommandResult transcribe_stop_command(const CommandArgs& args);
CommandResult preview_drop_command(const CommandArgs& args);

}  // namespace app
