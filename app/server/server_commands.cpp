/*
 * Replies with the JSON of qf_media_url for the command's "path" argument.
 */
#include "app/server/server_commands.h"

#include "app/server/file_routes.h"

namespace app {

CommandResult media_url_command(const CommandArgs& args) {
    return reply_json(qf_media_url(args.text("path")));
}

}  // namespace app
