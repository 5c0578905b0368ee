#include "app/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "app/commands.h"
#include "app/engine_check.h"
#include "app/live.h"
#include "app/setup.h"
#include "app/window.h"
#include "config/app_context.h"
#include "platform/main_thread.h"

namespace app {
namespace {

constexpr size_t context_stack_bytes = 8 * 1024 * 1024;

void* build_context(void* out) {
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
    pthread_setname_np(thread, "make-app-context");
    pthread_join(thread, nullptr);
    config::install_app_context(std::move(context));
}

void on_activate(GtkApplication* application, gpointer) {
    if (GtkWidget* window = main_window()) {  // a second launch: bring the window forward
        gtk_window_present(GTK_WINDOW(window));
        return;
    }
    if (auto ready = setup_app(application, command_table()); !ready) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
        std::exit(1);
    }
}

}  // namespace

void run(int argc, char** argv) {
    std::span<const char* const> args(argv, static_cast<size_t>(argc));
    if (has_engine_check_switch(args)) engine_check();

    platform::mark_main_thread();
    live_state();
    make_context_on_big_stack();

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("Quillfen Desktop: cannot open the display\n", stderr);
        std::exit(1);
    }
    const std::string& id = config::app_context().identifier;
    GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
    // Our own switches are not GApplication's: it sees the program name only.
    char* program[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(application), 1, program);
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace app
