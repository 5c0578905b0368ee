// The page commands: one row each (name, arguments in reading order, at once
// or task, the owner's handler). A command joins with one row here.
#include "app/about.h"
#include "app/commands.h"
#include "app/engine_commands.h"
#include "app/projects/project_commands.h"
#include "app/server/server_commands.h"
#include "app/settings.h"
#include "app/transcribe_commands.h"
#include "app/transfers/transfer_commands.h"

namespace app {

const CommandTable& command_table() {
    using K = ArgKind;
    static const CommandTable table = {
        {"qf_put", {{"", K::live}, {"key", K::text}, {"path", K::text}, {"offset", K::unsigned64},
                    {"len", K::unsigned64}, {"url", K::text}, {"headers", K::text_map},
                    {"premd5", K::opt_boolean}}, Runs::task, put_command},
        {"qf_get", {{"", K::live}, {"key", K::text}, {"url", K::text}, {"rel", K::text},
                    {"size", K::unsigned64}, {"conns", K::opt_u32}}, Runs::task, get_command},
        {"qf_stat", {{"paths", K::text_list}, {"depth", K::opt_unsigned}}, Runs::task, stat_command},
        {"qf_read", {{"path", K::text}, {"offset", K::unsigned64}, {"len", K::unsigned64}}, Runs::task,
         read_command},
        {"qf_busy", {{"on", K::boolean}, {"title", K::text}}, Runs::at_once, busy_command},
        {"qf_awake", {{"on", K::boolean}}, Runs::at_once, awake_command},
        {"qf_abort", {{"", K::live}, {"key", K::text}}, Runs::at_once, abort_command},
        {"qf_download_root", {}, Runs::at_once, download_root_command},
        {"qf_project_list", {}, Runs::task, project_list_command},
        {"qf_project_get", {{"id", K::text}}, Runs::task, project_get_command},
        {"qf_project_set", {{"id", K::text}, {"value", K::json}}, Runs::task, project_set_command},
        {"qf_project_delete", {{"id", K::text}}, Runs::task, project_delete_command},
        {"qf_locate", {{"", K::live}, {"wants", K::json}}, Runs::task, locate_command},
        {"qf_peaks", {{"path", K::text}, {"n", K::opt_u32}}, Runs::task, peaks_command},
        {"qf_still", {{"path", K::text}, {"at", K::opt_number}}, Runs::task, still_command},
        {"qf_transcribe_local", {{"path", K::text}, {"channel", K::opt_u32}, {"track", K::opt_u32},
                                 {"lang", K::opt_text}, {"model", K::opt_text}}, Runs::task,
         transcribe_local_command},
        {"qf_transcribe_model", {{"model", K::opt_text}}, Runs::task, transcribe_model_command},
        {"qf_media_base", {}, Runs::at_once, media_base_command},
        {"qf_media_url", {{"path", K::text}}, Runs::at_once, media_url_command},
        {"qf_version", {}, Runs::at_once, version_command},
        {"qf_about", {}, Runs::at_once, about_command},
        {"qf_store_get", {{"key", K::text}}, Runs::at_once, store_get_command},
        {"qf_store_set", {{"key", K::text}, {"value", K::opt_json}}, Runs::at_once, store_set_command},
    };
    return table;
}

}  // namespace app
