#pragma once
// The page command dispatcher. Every call the access list admitted comes here:
// the dispatcher finds the command's row in the table, reads its arguments in
// the row's order (the first bad one answers the call), runs the owner's
// handler at once or as a task of the run time, and answers exactly once.
//
// Adding a command is one row in app/command_table.cpp plus its handler.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/command_args.h"
#include "common/result.h"

namespace app {

struct Live;

enum class ArgKind {
    text, opt_text, boolean, opt_boolean, unsigned64, opt_u32, opt_unsigned, opt_number,
    text_list, text_map, json, opt_json,
    live,  // not sent by the page: the Live state
};

struct ArgSpec {
    const char* key;  // as the page spells it; unused for live
    ArgKind kind;
};

// at_once: answered on the calling thread (the bridge's, GTK work aside), or
// handed on by its handler (uploads and downloads go to the transfer pool);
// task: a short blocking command on the command pool; job: a long one (local
// files, FFmpeg and speech jobs, walks, dialogs) on the blocking pool. Each
// pool has its own threads, so short commands and local work never wait
// behind stalled transfers.
enum class Runs { at_once, task, job };

// The answer of a command that got no thread.
inline constexpr const char* no_thread_text = "couldn't start the command: no thread could be started";

// A successful answer: compact JSON text, or raw bytes for the byte replies.
struct Reply {
    bool bytes = false;
    std::string body;

    static Reply json(const nlohmann::json& value);
    static Reply json_text(std::string text);  // a record written field by field
    static Reply raw(std::string bytes);
    static Reply null() { return json_text("null"); }
};

using CommandResult = common::Result<Reply>;

// An owner's value or error text as the call's answer.
CommandResult reply_json(common::Result<nlohmann::json> value);
CommandResult reply_json_text(common::Result<std::string> text);  // a record written field by field

// Answers one call; called exactly once, from any thread.
using Responder = std::function<void(CommandResult)>;

// The arguments a row read, by key.
class CommandArgs {
public:
    using Value = std::variant<std::monostate, std::string, std::optional<std::string>, bool,
                               std::optional<bool>, uint64_t, std::optional<uint32_t>,
                               std::optional<uint64_t>, std::optional<double>, std::vector<std::string>,
                               std::map<std::string, std::string>, nlohmann::json,
                               std::optional<nlohmann::json>>;

    explicit CommandArgs(std::string command) : m_command(std::move(command)) {}
    void add(std::string key, Value value) { m_values.emplace_back(std::move(key), std::move(value)); }

    const std::string& command() const { return m_command; }
    const std::string& text(std::string_view key) const { return get<std::string>(key); }
    const std::optional<std::string>& opt_text(std::string_view key) const { return get<std::optional<std::string>>(key); }
    bool boolean(std::string_view key) const { return get<bool>(key); }
    std::optional<bool> opt_boolean(std::string_view key) const { return get<std::optional<bool>>(key); }
    uint64_t unsigned64(std::string_view key) const { return get<uint64_t>(key); }
    std::optional<uint32_t> opt_u32(std::string_view key) const { return get<std::optional<uint32_t>>(key); }
    std::optional<uint64_t> opt_unsigned(std::string_view key) const { return get<std::optional<uint64_t>>(key); }
    std::optional<double> opt_number(std::string_view key) const { return get<std::optional<double>>(key); }
    const std::vector<std::string>& text_list(std::string_view key) const { return get<std::vector<std::string>>(key); }
    const std::map<std::string, std::string>& text_map(std::string_view key) const {
        return get<std::map<std::string, std::string>>(key);
    }
    const nlohmann::json& json(std::string_view key) const { return get<nlohmann::json>(key); }
    const std::optional<nlohmann::json>& opt_json(std::string_view key) const {
        return get<std::optional<nlohmann::json>>(key);
    }
    Live& live() const;

private:
    template <class T>
    const T& get(std::string_view key) const {
        for (const auto& [k, v] : m_values)
            if (k == key) return std::get<T>(v);
        throw std::logic_error("command " + m_command + " has no argument " + std::string(key));
    }

    std::string m_command;
    std::vector<std::pair<std::string, Value>> m_values;
};

// A handler either answers by returning, or keeps the responder and answers later.
using SyncHandler = std::function<CommandResult(const CommandArgs&)>;
using AsyncHandler = std::function<void(const CommandArgs&, Responder)>;

struct CommandRow {
    std::string name;
    std::vector<ArgSpec> args;  // read in this order
    Runs runs;
    std::variant<SyncHandler, AsyncHandler> handler;
};

using CommandTable = std::vector<CommandRow>;

// The program's table (app/command_table.cpp).
const CommandTable& command_table();

struct Call {
    std::string name;
    CallPayload payload;
    Responder respond;
};

// Reads a row's arguments in order; the first error stops.
// Runs work with a responder that answers once. No exception from work ends the
// process: it becomes the call's error text, unless an answer was given first.
void answer_once(const Responder& respond, const std::function<void(const Responder&)>& work);

[[nodiscard]] common::Result<CommandArgs> read_args(const CommandRow& row, const CallPayload& payload);

// The row of a name, or nullptr (names outside 6 to 27 characters never match).
const CommandRow* find_command(const CommandTable& table, std::string_view name);

// False, without answering, when no row has the name; else handles the call.
// Runs on the thread that delivers calls; at-once commands answer before it
// returns.
bool dispatch_command(const CommandTable& table, Call call);
bool dispatch_command(Call call);

// The handlers of the commands the shell itself owns.
CommandResult media_base_command(const CommandArgs&);

}  // namespace app
