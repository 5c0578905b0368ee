#pragma once
// The media server's page commands.

#include "app/commands.h"

namespace app {

CommandResult media_url_command(const CommandArgs& args);

}  // namespace app
