#include "app/transfers/transfer_commands.h"

#include "app/live.h"
#include "app/transfers/download.h"
#include "app/transfers/download_folder.h"
#include "app/transfers/local_files.h"
#include "app/transfers/progress.h"
#include "app/transfers/upload.h"

namespace app {
CommandResult put_command(const CommandArgs& args) {
    const auto& headers = args.text_map("headers");
    PutArgs put{
        .key = args.text("key"),
        .path = args.text("path"),
        .offset = args.unsigned64("offset"),
        .len = args.unsigned64("len"),
        .url = args.text("url"),
        .headers = {headers.begin(), headers.end()},
        .premd5 = args.opt_boolean("premd5").value_or(false),
    };
    return reply_json_text(qf_put(args.live(), std::move(put)));
}

CommandResult get_command(const CommandArgs& args) {
    GetArgs get{
        .key = args.text("key"),
        .url = args.text("url"),
        .rel = args.text("rel"),
        .size = args.unsigned64("size"),
        .conns = args.opt_u32("conns"),
    };
    return reply_json_text(qf_get(args.live(), get));
}

CommandResult stat_command(const CommandArgs& args) {
    return reply_json_text(stat_paths(args.text_list("paths"), args.opt_unsigned("depth")));
}

CommandResult read_command(const CommandArgs& args) {
    auto bytes = read_range(args.text("path"), args.unsigned64("offset"), args.unsigned64("len"));
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return Reply::raw(*std::move(bytes));
}

CommandResult busy_command(const CommandArgs& args) {
    return Reply::json_text(qf_busy(args.live(), args.boolean("on"), args.text("title")));
}

CommandResult awake_command(const CommandArgs& args) {
    return Reply::json_text(qf_awake(args.boolean("on")));
}

CommandResult abort_command(const CommandArgs& args) {
    return Reply::json_text(qf_abort(args.live(), args.text("key")));
}

CommandResult download_root_command(const CommandArgs&) {
    return Reply::json_text(qf_download_root());
}

}  // namespace app
