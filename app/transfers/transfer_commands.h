#pragma once
// The transfer engine's page commands, as rows of the command table call them.

#include "app/commands.h"

namespace app {

CommandResult put_command(const CommandArgs& args);
CommandResult get_command(const CommandArgs& args);
CommandResult stat_command(const CommandArgs& args);
CommandResult read_command(const CommandArgs& args);
CommandResult busy_command(const CommandArgs& args);
CommandResult awake_command(const CommandArgs& args);
CommandResult abort_command(const CommandArgs& args);
CommandResult download_root_command(const CommandArgs& args);

}  // namespace app
