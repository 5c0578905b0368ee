#pragma once
// The project store's and the moved-media search's page commands.

#include "app/commands.h"

namespace app {

CommandResult project_list_command(const CommandArgs& args);
CommandResult project_get_command(const CommandArgs& args);
CommandResult project_set_command(const CommandArgs& args);
CommandResult project_delete_command(const CommandArgs& args);
CommandResult locate_command(const CommandArgs& args);

}  // namespace app
