/*
 * Turns page commands into transfer engine calls. put and get build their arguments from the
 * command and hand a work function to start_transfer, which registers the key, runs the work on
 * the transfer pool and answers through the responder from there. The other commands answer at
 * once from the stat, read, busy, awake, abort and download-root helpers. A put is checked before
 * it is registered, so a refused part never enters the registry.
 */
#include "app/transfers/transfer_commands.h"

#include <functional>
#include <optional>

#include "app/live.h"
#include "app/runtime.h"
#include "app/transfers/download.h"
#include "app/transfers/download_folder.h"
#include "app/transfers/local_files.h"
#include "app/transfers/progress.h"
#include "app/transfers/registration.h"
#include "app/transfers/upload.h"

namespace app {
namespace {

using TransferWork = std::function<common::Result<std::string>(const common::CancelToken&)>;

// A transfer is registered from the moment its command is taken, so that
// qf_abort ends it whether it runs or still waits for a thread; one that
// ends before it starts never runs. It leaves the registry before it answers.
void start_transfer(Live& live, const std::string& key, Responder respond, TransferWork work) {
    // Shared by the pooled run and the cancel path, so the registration lives until whichever of
    // them answers. end() drops the registration before responding, so a caller that sees the
    // answer finds the key gone.
    struct Call {
        Call(Live& live, const std::string& key, Responder respond)
            : transfer(std::in_place, live, key), respond(std::move(respond)) {}
        std::optional<RegisteredTransfer> transfer;
        Responder respond;
        void end(CommandResult result) {
            transfer.reset();
            respond(std::move(result));
        }
    };
    auto call = std::make_shared<Call>(live, key, std::move(respond));
    // Taken before the run is queued, so the run checks the same token the registry cancels. A
    // cancel that lands before the work starts makes the run answer "cancelled" without calling
    // work.
    const common::CancelToken token = call->transfer->token();
    auto run = [call, token, work = std::move(work)] {
        answer_once([call](CommandResult result) { call->end(std::move(result)); }, [&](const Responder& once) {
            once(token.cancelled() ? common::fail("cancelled") : reply_json_text(work(token)));
        });
    };
    // The third argument ends the call as cancelled. A false return, with no thread to run on,
    // ends the call with no_thread_text instead.
    if (!spawn_transfer(std::move(run), token, [call] { call->end(common::fail("cancelled")); }))
        call->end(common::fail(no_thread_text));
}

}  // namespace

void put_command(const CommandArgs& args, Responder respond) {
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
    if (auto checked = check_put(put); !checked) return respond(std::unexpected(std::move(checked).error()));
    Live& live = args.live();
    // Copied first because put is moved into the lambda in the same call, and the order in which
    // arguments are evaluated is unspecified, so put.key could already be empty.
    const std::string key = put.key;
    start_transfer(live, key, std::move(respond), [&live, put = std::move(put)](const common::CancelToken& token) {
        return put_part(live, put, token);
    });
}

void get_command(const CommandArgs& args, Responder respond) {
    GetArgs get{
        .key = args.text("key"),
        .url = args.text("url"),
        .rel = args.text("rel"),
        .size = args.unsigned64("size"),
        .conns = args.opt_u32("conns"),
    };
    Live& live = args.live();
    start_transfer(live, get.key, std::move(respond),
                   [&live, get](const common::CancelToken& token) { return get_file(live, get, token); });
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
