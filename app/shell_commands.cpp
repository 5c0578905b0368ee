// The shell's own commands that a page needs: emitting an event, the native
// open dialog (the page's only way to get paths), exit and restart.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/bridge.h"
#include "app/events.h"
#include "app/runtime.h"
#include "app/update/updater.h"
#include "app/window.h"
#include "common/json_text.h"
#include "common/text.h"
#include "platform/main_thread.h"

namespace app {
namespace {

// Accepts 1 to 128 bytes; each byte is read as unsigned char before std::isalnum, and only
// letters, digits and - _ : / pass, so "job:done/1" is accepted and "job done" is refused.
bool valid_event_name(const std::string& name) {
    if (name.empty() || name.size() > 128) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != ':' && c != '/') return false;
    return true;
}

// The name is checked before anything is emitted; a call without "payload" emits the event with a
// JSON null.
CommandResult emit_command(const CommandArgs& args) {
    const std::string& name = args.text("event");
    if (!valid_event_name(name))
        return common::fail(arg_error(args.command(), "event", "an event name holds only letters, digits and - _ : /"));
    emit_event(name, args.opt_json("payload").value_or(nullptr));
    return Reply::null();
}

// One per shown dialog, made on the heap in open_dialog_command and handed to the "response"
// signal as its data; on_dialog_response takes ownership and deletes it.
struct DialogRequest {
    Responder respond;
    bool multiple;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Taking ownership here frees the request however the handler below ends.
    std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
    platform::run_guarded("the open dialog", [&] {
        // Stays the answer only if building the reply throws before result is replaced.
        CommandResult result = common::fail("the open dialog failed");
        try {
            nlohmann::json answer;  // null when cancelled
            // Any response other than accept, closing the dialog included, answers null.
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                nlohmann::json paths = nlohmann::json::array();
                // The paths are copied into JSON before the GTK list and its strings are freed on
                // the next line.
                for (GSList* f = files; f; f = f->next) paths.push_back(static_cast<const char*>(f->data));
                g_slist_free_full(files, g_free);
                // With "multiple" the page gets an array, possibly empty; without it, the first
                // path or null when none came back.
                if (request->multiple) answer = std::move(paths);
                else if (!paths.empty()) answer = paths[0];
            }
            result = Reply::json(answer);
        } catch (const std::exception& e) {
            result = common::fail(std::string("the open dialog failed: ") + e.what());
        }
        request->respond(std::move(result));
    });
    // Drops the reference from gtk_file_chooser_native_new, after the responder has been called.
    g_object_unref(dialog);
}

// Options: "title", "directory", "multiple", "defaultPath", "filters" ([{"name", "extensions"}]).
void open_dialog_command(const CommandArgs& args, Responder respond) {
    if (!platform::on_main_thread()) {  // a dialog is GTK's: the main thread shows it
        // Reposts the whole command to the main thread with copies of the arguments and responder,
        // then returns at once.
        return platform::post_to_main([args, respond] {
            answer_once(respond, [&](const Responder& once) { open_dialog_command(args, once); });
        });
    }
    const auto& filters = args.opt_json("filters");
    // "filters" must be an array when given; the individual entries are checked loosely further
    // down.
    if (filters && !filters->is_array())
        return respond(common::fail(arg_error(args.command(), "filters", "expected a list of {name, extensions}")));
    // A folder to start in, when the path names one; a path the system cannot even look at is an error.
    std::optional<std::string> start_folder;
    if (const auto& start = args.opt_text("defaultPath")) {
        struct stat st {};
        // Only a path that stat finds to be a folder becomes the start folder. A missing path, or
        // one through a non-folder, is ignored; any other error, such as no permission, fails the
        // call.
        if (::stat(start->c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) start_folder = *start;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return respond(common::fail("defaultPath", common::os_error_text(errno)));
        }
    }
    bool directory = args.opt_boolean("directory").value_or(false);
    bool multiple = args.opt_boolean("multiple").value_or(false);
    std::string title = args.opt_text("title").value_or(directory ? "Choose a folder" : "Choose files");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(main_window()),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (start_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_folder->c_str());
    if (filters) {
        for (const auto& f : *filters) {
            // An entry without an "extensions" array is skipped silently, and non-string
            // extensions are dropped, so ["mp4", 3] gives only the pattern "*.mp4".
            if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            if (f.contains("name") && f["name"].is_string())
                gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
            for (const auto& ext : f["extensions"])
                if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
    }
    // The responder is answered later from the signal handler, not when this function returns.
    auto* request = new DialogRequest{respond, multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

CommandResult exit_command(const CommandArgs& args) {
    uint32_t code = args.opt_u32("code").value_or(0);
    // opt_u32 allows up to 4294967295, but only 0 to 255 is passed to end_process; 256 is refused.
    if (code > 255) return common::fail(arg_error(args.command(), "code", "an exit code is 0 to 255"));
    end_process(static_cast<int>(code));
}

// Starts the installed program's current path (a new tree after an update);
// a failed start answers the error and this program keeps running.
CommandResult restart_command(const CommandArgs&) {
    // A failed restart returns its error to the page as the command's result.
    TRY(restart_program());
    return Reply::null();  // not reached: a started program ends this one
}

}  // namespace

const CommandTable& shell_command_table() {
    using K = ArgKind;
    // Built once on first call; each entry names the command, its arguments with their kinds, when
    // it runs, and the function that handles it.
    static const CommandTable table = {
        {"event:emit", {{"event", K::text}, {"payload", K::opt_json}}, Runs::at_once, emit_command},
        {"dialog:open",
         {{"title", K::opt_text}, {"directory", K::opt_boolean}, {"multiple", K::opt_boolean},
          {"defaultPath", K::opt_text}, {"filters", K::opt_json}},
         Runs::at_once, open_dialog_command},
        {"process:exit", {{"code", K::opt_u32}}, Runs::at_once, exit_command},
        {"process:restart", {}, Runs::at_once, restart_command},
    };
    return table;
}

}  // namespace app
