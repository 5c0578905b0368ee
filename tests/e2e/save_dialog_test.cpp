// qf_save from the page through the system's save dialog: the file chooser
// opens on the main thread and its answer reaches the waiting command.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "app/transfers/test_support.h"
#include "page_driver.h"

namespace app::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

GtkFileChooser* open_chooser() {
    GtkFileChooser* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_FILE_CHOOSER(w->data);
    g_list_free(windows);
    return found;
}

TEST(PageSave, SavesWhereTheDialogPoints) {
    wait_for_page();
    const fs::path folder = scratch_folder("save-dialog");
    ok(page("window.__qfSaved = __QF_BRIDGE.invoke('qf_save', {name: 'a:b.txt', text: 'hello'}); return null;"));

    GtkFileChooser* chooser = nullptr;
    ASSERT_TRUE(spin_until([&] { return (chooser = open_chooser()) != nullptr; }));
    gchar* suggested = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(suggested, "a_b.txt");
    g_free(suggested);
    ASSERT_TRUE(gtk_file_chooser_set_current_folder(chooser, folder.c_str()));
    gtk_file_chooser_set_current_name(chooser, "note.txt");
    // The chooser loads the folder in the background; it answers only once that is done.
    spin_until([&] {
        gchar* now = gtk_file_chooser_get_current_folder(chooser);
        bool there = now && folder == now;
        g_free(now);
        return there;
    });
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);

    json saved = ok(page("return await window.__qfSaved;"));
    const fs::path out = folder / "note.txt";
    EXPECT_EQ(saved, json({{"bytes", 5}, {"name", "note.txt"}, {"ok", true}, {"path", out.string()}}));
    EXPECT_EQ(qf_test::read_file(out), "hello");
}

}  // namespace
}  // namespace app::e2e
