#include "app/server/server_commands.h"

#include "app/server/file_routes.h"

namespace app {

CommandResult media_url_command(const CommandArgs& args) {
    auto url = qf_media_url(args.text("path"));
    if (!url) return std::unexpected(std::move(url).error());
    return Reply::json(*url);
}

}  // namespace app
