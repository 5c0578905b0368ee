/*
 * Finds a command's row, reads its arguments into CommandArgs, and runs its handler either on the
 * calling thread or on the pool named by the row's Runs. Each handler runs inside run_row, where
 * answer_once drops any second answer and turns an exception into the error text. dispatch_command
 * returns false only for an unknown name; for a known one an answer is always arranged, including
 * when no thread can be started.
 */
#include "app/commands.h"

#include <atomic>
#include <memory>

#include "app/live.h"
#include "app/runtime.h"
#include "app/server/media_base.h"
#include "common/json_text.h"

namespace app {
namespace {

// Names outside these lengths are no command of the table.
constexpr size_t shortest_name = 6, longest_name = 27;

// Each kind is stored under the variant alternative that the matching CommandArgs getter asks for;
// if the two disagree, get throws logic_error when the handler runs.
common::Result<CommandArgs::Value> read_one(const ArgReader& reader, const ArgSpec& spec) {
    using V = CommandArgs::Value;
    // The reader's "invalid args …" text passes through unchanged as the call's answer.
    auto as_value = [](auto r) -> common::Result<V> {
        if (!r) return std::unexpected(std::move(r).error());
        return V(*std::move(r));
    };
    switch (spec.kind) {
        case ArgKind::text: return as_value(reader.text(spec.key));
        case ArgKind::opt_text: return as_value(reader.opt_text(spec.key));
        case ArgKind::boolean: return as_value(reader.boolean(spec.key));
        case ArgKind::opt_boolean: return as_value(reader.opt_boolean(spec.key));
        case ArgKind::unsigned64: return as_value(reader.unsigned64(spec.key));
        case ArgKind::opt_u32: return as_value(reader.opt_u32(spec.key));
        case ArgKind::opt_unsigned: return as_value(reader.opt_unsigned(spec.key));
        case ArgKind::opt_number: return as_value(reader.opt_number(spec.key));
        case ArgKind::text_list: return as_value(reader.text_list(spec.key));
        case ArgKind::text_map: return as_value(reader.text_map(spec.key));
        case ArgKind::json: return as_value(reader.json_value(spec.key));
        case ArgKind::opt_json: return as_value(reader.opt_json_value(spec.key));
        // Handlers reach the Live state through CommandArgs::live, not through the payload.
        case ArgKind::live: return V(std::monostate{});
    }
    return V(std::monostate{});
}

// Argument errors answer before the handler is called, so a handler only sees arguments that
// matched its row.
void run_row_unguarded(const CommandRow& row, const CallPayload& payload, const Responder& respond) {
    auto args = read_args(row, payload);
    if (!args) {
        respond(std::unexpected(std::move(args).error()));
        return;
    }
    // A sync handler's return value is the answer; an async handler keeps the once-only responder
    // and may answer later from any thread.
    if (auto* sync = std::get_if<SyncHandler>(&row.handler)) {
        respond((*sync)(*args));
    } else {
        std::get<AsyncHandler>(row.handler)(*args, respond);
    }
}

void run_row(const CommandRow& row, const CallPayload& payload, const Responder& respond) {
    answer_once(respond, [&](const Responder& once) { run_row_unguarded(row, payload, once); });
}

}  // namespace

void answer_once(const Responder& respond, const std::function<void(const Responder&)>& work) {
    // The flag is shared by every copy of once, and exchange lets exactly one call through even
    // when two threads answer together.
    auto answered = std::make_shared<std::atomic_bool>(false);
    Responder once = [answered, respond](CommandResult result) {
        if (!answered->exchange(true)) respond(std::move(result));
    };
    try {
        work(once);
    } catch (const std::exception& e) {
        // If work answered before it threw, this answer is dropped by the flag.
        once(common::fail(std::string(e.what())));
    } catch (...) {
        once(common::fail("the command failed with an unknown error"));
    }
}

Reply Reply::json(const nlohmann::json& value) { return Reply{false, common::dump_json(value)}; }
Reply Reply::json_text(std::string text) { return Reply{false, std::move(text)}; }
Reply Reply::raw(std::string bytes) { return Reply{true, std::move(bytes)}; }

CommandResult reply_json(common::Result<nlohmann::json> value) {
    if (!value) return std::unexpected(std::move(value).error());
    return Reply::json(*value);
}

CommandResult reply_json_text(common::Result<std::string> text) {
    if (!text) return std::unexpected(std::move(text).error());
    return Reply::json_text(*std::move(text));
}

Live& CommandArgs::live() const { return live_state(); }

common::Result<CommandArgs> read_args(const CommandRow& row, const CallPayload& payload) {
    ArgReader reader(row.name, payload);
    CommandArgs args(row.name);
    // TRY returns the first failing argument's error and leaves the later ones unread; a null key
    // is stored as "".
    for (const ArgSpec& spec : row.args) args.add(spec.key ? spec.key : "", TRY(read_one(reader, spec)));
    return args;
}

const CommandRow* find_command(const CommandTable& table, std::string_view name) {
    // The length check rejects most unknown names without scanning the rows.
    if (name.size() < shortest_name || name.size() > longest_name) return nullptr;
    for (const CommandRow& row : table)
        if (row.name == name) return &row;
    return nullptr;
}

bool dispatch_command(const CommandTable& table, Call call) {
    const CommandRow* row = find_command(table, call.name);
    if (!row) return false;
    if (row->runs == Runs::at_once) {
        run_row(*row, call.payload, call.respond);
        return true;
    }
    // The table outlives every task: it is the process's, or the test's for the test's life.
    // Shared so the answer can still be given when no thread takes the work.
    auto respond = std::make_shared<Responder>(std::move(call.respond));
    // The payload is moved into the work, so a large argument is not copied when the work is
    // handed to a pool.
    auto work = [row, payload = std::move(call.payload), respond] { run_row(*row, payload, *respond); };
    bool started = row->runs == Runs::task ? spawn_command(std::move(work)) : spawn_blocking(std::move(work));
    // The work never runs in this case, so this is the call's only answer.
    if (!started) (*respond)(common::fail(no_thread_text));
    return true;
}

bool dispatch_command(Call call) { return dispatch_command(command_table(), std::move(call)); }

CommandResult media_base_command(const CommandArgs&) { return Reply::json(media_base()); }

}  // namespace app
