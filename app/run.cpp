#include "app/run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/desktop/deep_links.h"
#include "app/engine_check.h"
#include "app/live.h"
#include "app/runtime.h"
#include "app/setup.h"
#include "app/desktop/tray.h"
#include "app/update/updater_tree.h"
#include "app/window.h"
#include "config/app_context.h"
#include "common/json_text.h"
#include "platform/main_thread.h"
#include "platform/paths.h"

namespace app {
namespace {

constexpr size_t context_stack_bytes = 8 * 1024 * 1024;
// Linux names a thread with at most 15 characters.
constexpr const char* context_thread_name = "app-context";
static_assert(std::char_traits<char>::length(context_thread_name) <= 15);

void* build_context(void* out) {
    pthread_setname_np(pthread_self(), context_thread_name);
    auto made = config::make_app_context();
    if (!made) {
        std::fprintf(stderr, "the generated context failed during creation: %s\n", made.error().c_str());
        std::exit(101);
    }
    *static_cast<config::AppContext*>(out) = *std::move(made);
    return nullptr;
}

// The context is built on a thread with a large stack, and start-up waits for it.
void make_context_on_big_stack() {
    config::AppContext context;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_bytes);
    pthread_t thread;
    int code = pthread_create(&thread, &attr, build_context, &context);
    pthread_attr_destroy(&attr);
    if (code != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(code));
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    config::install_app_context(std::move(context));
}

bool set_up = false;  // main thread only

// The first instance's start, before its window: the first start of an
// installed update is watched whatever started it, and what killed installs
// left goes. A later launch that hands its files over is no start.
void watch_and_clean_tree() {
    const auto& tree = installed_tree();
    if (!tree) return (void)spawn_blocking(platform::remove_dangling_links);
    auto watcher = watch_first_start(*tree);
    if (!watcher) std::fprintf(stderr, "quillfen: %s\n", watcher.error().c_str());
    else if (*watcher)  // it may end before this program: reaped then
        g_child_watch_add(**watcher, [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
    (void)spawn_blocking([tree = *tree] {
        if (auto cleaned = clean_install_folder(tree); !cleaned)
            std::fprintf(stderr, "quillfen: %s\n", cleaned.error().c_str());
        platform::remove_dangling_links();  // those of trees a rollback or a killed install removed
    });
}

void start(GtkApplication* application, const std::vector<std::string>& links) {
    set_up = true;
    watch_and_clean_tree();
    if (auto ready = setup_app(application, command_table(), links); !ready) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
        std::exit(1);
    }
}

void on_activate(GtkApplication* application, gpointer) {
    platform::run_guarded("starting the program", [&] {
        if (set_up) {  // a second launch without arguments: bring the window forward
            show_main_window();
            return;
        }
        start(application, {});
    });
}

bool is_own_link(const std::string& uri) {
    gchar* scheme = g_uri_parse_scheme(uri.c_str());
    bool ours = scheme && g_ascii_strcasecmp(scheme, "quillfen") == 0;
    g_free(scheme);
    return ours;
}

// Files and links given to this launch or forwarded by a later one, in order.
void on_open(GApplication* application, GFile** files, gint count, const gchar*, gpointer) {
    platform::run_guarded("opening files and links", [&] {
        std::vector<std::string> uris, links;
        for (gint i = 0; i < count; ++i) {
            gchar* uri = g_file_get_uri(files[i]);
            if (!uri) continue;
            uris.emplace_back(uri);
            if (is_own_link(uris.back())) links.push_back(uris.back());
            g_free(uri);
        }
        bool first = !set_up;
        if (first) start(GTK_APPLICATION(application), links);
        on_run_event(uris);
        if (!first && !links.empty()) on_deep_link(common::dump_json(nlohmann::json(links)));
    });
}

// The first window on screen is the report an update watcher waits for: an
// installed update has started, its previous tree can go.
void on_window_mapped(GtkWidget*, gpointer) {
    platform::run_guarded("reporting the window", [&] {
        static bool reported = false;  // main thread only
        if (reported) return;
        reported = true;
        const auto& tree = installed_tree();
        if (!tree) return;
        auto confirm = [tree = *tree] {
            confirm_started(tree);
            platform::remove_dangling_links();  // the previous tree's, now that it is gone
        };
        if (!spawn_blocking(confirm)) confirm();
    });
}

void on_window_added(GtkApplication*, GtkWindow* window, gpointer) {
    g_signal_connect(window, "map", G_CALLBACK(on_window_mapped), nullptr);
}

gboolean on_exit_signal(gpointer) {
    platform::run_guarded("ending the program", [] { app_exit(0); });
    return G_SOURCE_CONTINUE;
}

}  // namespace

void take_exit_signals() {
    g_unix_signal_add(SIGTERM, on_exit_signal, nullptr);
    g_unix_signal_add(SIGHUP, on_exit_signal, nullptr);
}

void run(int argc, char** argv) {
    std::span<const char* const> args(argv, static_cast<size_t>(argc));
    if (has_engine_check_switch(args)) engine_check();

    (void)program_path();  // read now: an install later replaces the file
    platform::mark_main_thread();
    take_exit_signals();
    live_state();
    make_context_on_big_stack();

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("Quillfen Desktop: cannot open the display\n", stderr);
        std::exit(1);
    }
    const std::string& id = config::app_context().identifier;
    // One instance: a later launch hands its files and links to the running one.
    GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
    g_signal_connect(application, "open", G_CALLBACK(on_open), nullptr);
    g_signal_connect(application, "window-added", G_CALLBACK(on_window_added), nullptr);
    // Our own switches are not GApplication's: it sees the program name and the files and links.
    std::vector<char*> forwarded{argv[0]};
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') forwarded.push_back(argv[i]);
    forwarded.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(application), static_cast<int>(forwarded.size() - 1),
                                   forwarded.data());
    status = requested_exit_code().value_or(status);
    end_process(status);
}

}  // namespace app
