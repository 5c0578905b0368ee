#pragma once
// The transfer engine's page commands, as rows of the command table call them.

#include "app/commands.h"

namespace app {

// Uploads and downloads run on the transfer pool and answer from there.
void put_command(const CommandArgs& args, Responder respond);
void get_command(const CommandArgs& args, Responder respond);
CommandResult stat_command(const CommandArgs& args);
CommandResult read_command(const CommandArgs& args);
CommandResult busy_command(const CommandArgs& args);
CommandResult awake_command(const CommandArgs& args);
CommandResult abort_command(const CommandArgs& args);
CommandResult download_root_command(const CommandArgs& args);

}  // namespace app
