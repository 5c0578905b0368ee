// The page commands: one row each (name, arguments in reading order, at once,
// short task or long job, the owner's handler). A command joins with one row
// here. Transfers, the uploads and downloads, which may stall on the network,
// are taken at once and handed to the transfer pool by their handlers; jobs
// are whatever else may wait on a disk, an engine, a dialog or a large walk;
// tasks only read or write a few files.
#include "app/desktop/about.h"
#include "app/desktop/app_menu.h"
#include "app/commands.h"
#include "app/desktop/deep_links.h"
#include "engine/commands/engine_commands.h"
#include "app/desktop/file_claims.h"
#include "engine/commands/job_stop_commands.h"
#include "app/desktop/opening.h"
#include "engine/commands/preview_commands.h"
#include "app/projects/project_commands.h"
#include "app/projects/save.h"
#include "engine/commands/proxy_commands.h"
#include "app/server/playback.h"
#include "app/server/server_commands.h"
#include "app/settings.h"
#include "engine/transcription/transcribe_commands.h"
#include "app/transfers/transfer_commands.h"
#include "app/update/update.h"

namespace app {

// The table is built on the first call as a function-local static, so its initialisation runs once
// even if several threads call at the same time. Dispatch keeps a pointer to a row while a task
// runs, which relies on the table never being rebuilt or changed. Lookup scans the rows in order,
// so if two rows had the same name, the first would always win.
const CommandTable& command_table() {
    using K = ArgKind;
    // Names must stay between 6 and 27 characters, or find_command rejects them before scanning;
    // "qf_put" and "qf_default_for_camera_files" sit at the two ends. A key with K::live is never
    // read from the page, and read_one gives it an empty value, so it cannot fail. For K::json, as
    // in qf_project_set, a null value is accepted but an absent key is an error. For K::opt_json,
    // as in qf_store_set, absent and null both reach the handler as none. In qf_save, only name is
    // required, and the handler decides what to do with the optional keys.
    static const CommandTable table = {
        {"qf_put", {{"", K::live}, {"key", K::text}, {"path", K::text}, {"offset", K::unsigned64},
                    {"len", K::unsigned64}, {"url", K::text}, {"headers", K::text_map},
                    {"premd5", K::opt_boolean}}, Runs::at_once, put_command},
        {"qf_get", {{"", K::live}, {"key", K::text}, {"url", K::text}, {"rel", K::text},
                    {"size", K::unsigned64}, {"conns", K::opt_u32}}, Runs::at_once, get_command},
        {"qf_stat", {{"paths", K::text_list}, {"depth", K::opt_unsigned}}, Runs::job, stat_command},
        {"qf_read", {{"path", K::text}, {"offset", K::unsigned64}, {"len", K::unsigned64}}, Runs::job,
         read_command},
        {"qf_busy", {{"on", K::boolean}, {"title", K::text}}, Runs::at_once, busy_command},
        {"qf_awake", {{"on", K::boolean}}, Runs::at_once, awake_command},
        {"qf_abort", {{"", K::live}, {"key", K::text}}, Runs::at_once, abort_command},
        {"qf_download_root", {}, Runs::at_once, download_root_command},
        {"qf_project_list", {}, Runs::task, project_list_command},
        {"qf_project_get", {{"id", K::text}}, Runs::task, project_get_command},
        {"qf_project_set", {{"id", K::text}, {"value", K::json}}, Runs::task, project_set_command},
        {"qf_project_delete", {{"id", K::text}}, Runs::task, project_delete_command},
        {"qf_save", {{"name", K::text}, {"text", K::opt_text}, {"dataB64", K::opt_text}, {"project", K::opt_text},
                     {"n", K::opt_unsigned}, {"a", K::opt_number}, {"b", K::opt_number},
                     {"compress", K::opt_boolean}}, Runs::job, save_command},
        {"qf_locate", {{"", K::live}, {"wants", K::json}}, Runs::job, locate_command},
        {"qf_peaks", {{"path", K::text}, {"n", K::opt_u32}}, Runs::job, peaks_command},
        {"qf_sound", {{"path", K::text}, {"channel", K::opt_u32}, {"encode", K::opt_boolean}}, Runs::job,
         sound_command},
        {"qf_still", {{"path", K::text}, {"at", K::opt_number}}, Runs::job, still_command},
        {"qf_proxy_find", {{"project", K::text}, {"folder", K::opt_text}}, Runs::task, proxy_find_command},
        {"qf_proxy_make", {{"project", K::text}, {"n", K::unsigned64}, {"format", K::opt_text},
                           {"size", K::opt_text}, {"folder", K::opt_text}}, Runs::job, proxy_make_command},
        {"qf_proxy_stop", {{"project", K::text}, {"n", K::unsigned64}}, Runs::at_once, proxy_stop_command},
        {"qf_preview_make", {{"path", K::text}, {"key", K::text}}, Runs::job, preview_make_command},
        {"qf_preview_stop", {{"key", K::text}}, Runs::at_once, preview_stop_command},
        {"qf_preview_drop", {{"path", K::text}}, Runs::at_once, preview_drop_command},
        {"qf_transcribe_stop", {{"path", K::text}}, Runs::at_once, transcribe_stop_command},
        {"qf_transcribe_local", {{"path", K::text}, {"channel", K::opt_u32}, {"track", K::opt_u32},
                                 {"lang", K::opt_text}, {"model", K::opt_text}}, Runs::job,
         transcribe_local_command},
        {"qf_transcribe_model", {{"model", K::opt_text}}, Runs::job, transcribe_model_command},
        {"qf_media_base", {}, Runs::at_once, media_base_command},
        {"qf_media_url", {{"path", K::text}}, Runs::at_once, media_url_command},
        {"qf_play_open", {{"path", K::text}, {"audio", K::opt_text}, {"mix", K::opt_text}}, Runs::job,
         play_open_command},
        {"qf_version", {}, Runs::at_once, version_command},
        {"qf_about", {}, Runs::at_once, about_command},
        {"qf_menu_state", {{"state", K::json}}, Runs::at_once, menu_state_command},
        {"qf_store_get", {{"key", K::text}}, Runs::at_once, store_get_command},
        {"qf_store_set", {{"key", K::text}, {"value", K::opt_json}}, Runs::at_once, store_set_command},
        {"qf_take_opened", {}, Runs::at_once, take_opened_command},
        {"qf_mxf_default", {}, Runs::at_once, mxf_default_command},
        {"qf_mxf_claim", {{"answer", K::opt_text}}, Runs::at_once, mxf_claim_command},
        {"qf_default_for_camera_files", {}, Runs::at_once, default_for_camera_files_command},
        {"qf_open", {{"url", K::text}}, Runs::at_once, open_command},
        {"qf_show", {{"rel", K::text}}, Runs::at_once, show_command},
        {"qf_exists", {{"paths", K::text_list}}, Runs::at_once, exists_command},
        {"qf_reveal", {{"path", K::text}}, Runs::at_once, reveal_command},
        {"qf_update_state", {{"", K::live}}, Runs::at_once, update_state_command},
        {"qf_update_later", {{"", K::live}, {"on", K::boolean}}, Runs::at_once, update_later_command},
        {"qf_update_check", {{"", K::live}}, Runs::at_once, update_check_command},
    };
    // A reference to the static is returned, so callers may keep row pointers for the rest of the
    // process.
    return table;
}

}  // namespace app
