/*
 * Page command handlers for the project store and the moved-media search: each takes its named
 * arguments from CommandArgs, calls the matching qf_ function and returns its result as a JSON
 * reply.
 */
#include "app/projects/project_commands.h"

#include "app/live.h"
#include "app/projects/locate.h"
#include "app/projects/store.h"

namespace app {

CommandResult project_list_command(const CommandArgs&) { return reply_json(qf_project_list()); }

CommandResult project_get_command(const CommandArgs& args) {
    return Reply::json(qf_project_get(args.text("id")));
}

CommandResult project_set_command(const CommandArgs& args) {
    return reply_json(qf_project_set(args.text("id"), args.json("value")));
}

CommandResult project_delete_command(const CommandArgs& args) {
    return reply_json(qf_project_delete(args.text("id")));
}

CommandResult locate_command(const CommandArgs& args) {
    auto wants = read_wants(args.json("wants"));
    // Malformed wants are refused as an argument error on "wants" before any search starts.
    if (!wants) return std::unexpected(arg_error(args.command(), "wants", wants.error()));
    return reply_json(qf_locate(*wants, args.live()));
}

}  // namespace app
