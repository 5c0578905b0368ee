#pragma once
// The media engine's page commands.

#include "app/commands.h"

namespace app {

CommandResult peaks_command(const CommandArgs& args);
CommandResult still_command(const CommandArgs& args);
CommandResult sound_command(const CommandArgs& args);

}  // namespace app
