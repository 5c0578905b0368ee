// The system's save dialog for qf_save: a GTK file chooser in save mode on the
// main thread, answered to the waiting task through a one-shot channel.
#include <glib.h>
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "app/projects/save.h"
#include "app/window.h"
#include "common/text.h"
#include "platform/main_thread.h"

namespace app {
namespace {

// The channel's sending end. Dropped without an answer (the dialog went away
// without a response) it answers "channel closed".
struct DialogChannel {
    std::promise<SaveDialogAnswer> promise;
    bool answered = false;

    void send(SaveDialogAnswer answer) {
        if (answered) return;
        answered = true;
        promise.set_value(std::move(answer));
    }
    ~DialogChannel() { send(common::fail("channel closed")); }
};

SaveDialogAnswer chosen_path(GtkFileChooser* chooser) {
    gchar* uri = gtk_file_chooser_get_uri(chooser);
    if (!uri) return common::fail("URL is not a valid path");
    gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
    g_free(uri);
    if (!path) return common::fail("URL is not a valid path");
    std::string chosen = path;
    g_free(path);
    return chosen;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* channel = static_cast<DialogChannel*>(data);
    // Unanswered after a throw, the channel answers "channel closed" when freed.
    platform::run_guarded("the save dialog", [&] {
        if (response == GTK_RESPONSE_ACCEPT) channel->send(chosen_path(GTK_FILE_CHOOSER(dialog)));
        else channel->send(std::optional<std::string>());
    });
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);  // frees the channel through the handler's destroy notify
}

void show_dialog(const std::filesystem::path& folder, const std::string& name, DialogChannel* channel) {
    GtkWindow* parent = main_window() ? GTK_WINDOW(main_window()) : nullptr;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), channel,
                          [](gpointer data, GClosure*) { delete static_cast<DialogChannel*>(data); },
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

SaveDialogAnswer ask_native_save_dialog(const std::filesystem::path& folder, const std::string& name) {
    if (platform::on_main_thread()) return common::fail("the save dialog can't wait on the main thread");
    auto* channel = new DialogChannel;
    std::future<SaveDialogAnswer> answer = channel->promise.get_future();
    platform::post_to_main([folder, name, channel] { show_dialog(folder, name, channel); });
    return answer.get();
}

}  // namespace app
