// The page commands: one row each (name, arguments in reading order, at once
// or task, the owner's handler). A command joins with one row here.
#include "app/about.h"
#include "app/commands.h"
#include "app/settings.h"

namespace app {

const CommandTable& command_table() {
    using K = ArgKind;
    static const CommandTable table = {
        {"qf_media_base", {}, Runs::at_once, media_base_command},
        {"qf_version", {}, Runs::at_once, version_command},
        {"qf_about", {}, Runs::at_once, about_command},
        {"qf_store_get", {{"key", K::text}}, Runs::at_once, store_get_command},
        {"qf_store_set", {{"key", K::text}, {"value", K::opt_json}}, Runs::at_once, store_set_command},
    };
    return table;
}

}  // namespace app
