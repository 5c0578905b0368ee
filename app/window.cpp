#include "app/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "app/bridge.h"
#include "app/desktop/navigation.h"
#include "app/desktop/page_downloads.h"
#include "app/server/media_tls.h"
#include "app/update/updater_tree.h"
#include "app/web_extension/refusal.h"
#include "app/web_url.h"
#include "common/text.h"
#include "config/app_context.h"
#include "config/deployment.h"
#include "platform/main_thread.h"
#include "platform/paths.h"

namespace app {
namespace {

constexpr const char* light_ground = "#f6f6f7";
constexpr const char* dark_ground = "#141416";

// Main thread only.
GtkWidget* window_widget = nullptr;
WebKitWebView* web_view = nullptr;
GtkCssProvider* ground_css = nullptr;
std::optional<bool> system_prefers_dark;  // GTK's own setting before we changed it

// The top frame's life. Main thread only.
std::string start_address;    // the window's first page
std::string last_site_page;   // the last page of the site the top frame showed
std::string page_before;      // the one before the last commit, should that page fail
bool site_shown = false;      // the top frame shows a page of the site
bool loading_page = false;    // from a top-frame load's start to its commit or end
bool page_gone = false;       // the web process ended; nothing of the page is left
RecoveryPace recovery_pace;
guint recovery_source = 0;    // a recovery waits for its time

bool on_site(const char* address) { return address && navigation_allowed(address, config::deployment().site_origin); }

GtkSettings* settings() { return gtk_settings_get_default(); }

bool window_is_dark() {
    GtkSettings* s = settings();
    if (!s) return false;
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
    std::string name = theme_name ? theme_name : "";
    g_free(theme_name);
    return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
}

void set_window_theme_now(Theme theme) {
    GtkSettings* s = settings();
    if (!s || !window_widget) return;
    if (!system_prefers_dark) {
        gboolean current = FALSE;
        g_object_get(s, "gtk-application-prefer-dark-theme", &current, nullptr);
        system_prefers_dark = current;
    }
    bool dark = theme == Theme::dark || (theme == Theme::system && *system_prefers_dark);
    g_object_set(s, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

bool set_window_ground(const char* colour) {
    if (!window_widget) return false;
    if (!ground_css) {
        ground_css = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(window_widget), GTK_STYLE_PROVIDER(ground_css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    std::string css = fmt::format("window {{ background-color: {}; }}", colour);
    return gtk_css_provider_load_from_data(ground_css, css.c_str(), -1, nullptr);
}

void set_view_ground(const char* colour) {
    GdkRGBA rgba;
    if (web_view && gdk_rgba_parse(&rgba, colour)) webkit_web_view_set_background_color(web_view, &rgba);
}

// The program's placeholder local page, from the context's assets.
void serve_local_page(WebKitURISchemeRequest* request, gpointer) {
    const auto& assets = config::app_context().assets;
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    auto it = assets.find(path);
    if (it == assets.end()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(it->second.data(), it->second.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(it->second.size()), "text/html");
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The media server's own certificate, trusted for its host alone and made
// before any page can learn the server's address. When it could not be
// made, the media server does not start either.
void allow_media_certificate(WebKitWebContext* context) {
    auto pem = media_certificate_pem();
    if (!pem) return;
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem->c_str(), -1, &error);
    if (!cert) {
        g_error_free(error);
        return;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, cert, media_host);
    g_object_unref(cert);
}

// The navigation guard's half in the web processes: beside the libraries of
// an installed tree, else where the build put it.
std::filesystem::path navigation_extension() {
    std::filesystem::path built = QF_NAVIGATION_EXTENSION;
    if (const auto& tree = installed_tree())
        return tree->root / tree->tree / "lib" / "web-extensions" / built.filename();
    return built;
}

// Whether the web process that started last said the extension is in it;
// once a page committed without that, the program said so. Main thread only.
bool guard_loaded = false;
bool guard_checked = false;

gboolean on_extension_message(WebKitWebContext*, WebKitUserMessage* message, gpointer) {
    if (std::string_view(webkit_user_message_get_name(message)) != guard_ready_message) return FALSE;
    guard_loaded = true;
    return TRUE;
}

// The extension says so from each web process before that process loads
// anything, on the connection that later reports its loads.
void check_guard_loaded() {
    if (guard_checked) return;
    guard_checked = true;
    if (!guard_loaded)
        std::fputs("quillfen: the navigation extension did not load in the page's web process; other origins are "
                   "refused only at their answer\n",
                   stderr);
}

// Before each web process starts, which loads the extensions of the folder
// named then: a link removed since the last start is made again. Without the
// extension the guard still refuses at the answer, after the request went
// out: the program says so. WebKit reads the folder's name as UTF-8 only, so
// a folder whose path is not is named through a link (one per folder, so
// that programs of two trees sharing the data folder each load their own).
void name_navigation_extension(WebKitWebContext* context) {
    guard_loaded = false;
    guard_checked = false;
    std::filesystem::path extension = navigation_extension();
    auto cannot_load = [](const std::string& why) {
        std::fprintf(stderr,
                     "quillfen: the navigation extension cannot be loaded, so other origins are refused only at "
                     "their answer: %s\n",
                     why.c_str());
        guard_checked = true;  // said once
    };
    std::error_code ec;
    if (!std::filesystem::is_regular_file(extension, ec))
        return cannot_load("it is missing: " + common::lossy_utf8(extension.native()));
    std::filesystem::path folder = extension.parent_path();
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, folder.c_str(), -1);
    std::string link_name = "web-extensions-" + std::string(digest).substr(0, 16);
    g_free(digest);
    auto readable = platform::utf8_path_for_now(folder, link_name);
    if (!readable) return cannot_load(readable.error());
    webkit_web_context_set_web_extensions_directory(context, readable->c_str());
    std::string prefix = site_prefix(config::deployment().site_origin);
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(ss)", prefix.c_str(), refusal_secret().c_str()));
}

void on_web_process_starting(WebKitWebContext* context, gpointer) {
    platform::run_guarded("naming the navigation extension", [context] { name_navigation_extension(context); });
}

// A persistent store, so the page's cookies and local storage survive a restart.
common::Result<WebKitWebContext*> make_web_context() {
    auto data = TRY(platform::app_data_folder());
    auto cache = TRY(platform::app_cache_folder());
    std::string data_dir = (data / "webview").string(), cache_dir = (cache / "webview").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, std::string(config::local_page_scheme).c_str(),
                                           serve_local_page, nullptr, nullptr);
    const std::string& cert_path = config::deployment().test_certificate;
    if (!cert_path.empty()) {  // the test build: trust exactly the test site's certificate
        GError* error = nullptr;
        GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_path.c_str(), &error);
        if (!cert) {
            std::string cause = error->message;
            g_error_free(error);
            g_object_unref(context);
            return common::fail("test site certificate", cause);
        }
        webkit_web_context_allow_tls_certificate_for_host(context, cert, "127.0.0.1");
        g_object_unref(cert);
    }
    allow_media_certificate(context);
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_web_process_starting), nullptr);
    g_signal_connect(context, "user-message-received", G_CALLBACK(on_extension_message), nullptr);
    return context;
}

// Back to the site page: the page before when that was it and it may still
// be kept as it was, else the last site page (or the first) loaded again.
void recover_now() {
    if (!web_view) return;
    std::string target = last_site_page.empty() ? start_address : last_site_page;
    WebKitBackForwardListItem* back =
        webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(web_view));
    const char* back_address = back ? webkit_back_forward_list_item_get_uri(back) : nullptr;
    if (!page_gone && back_address && target == back_address)
        webkit_web_view_go_to_back_forward_list_item(web_view, back);
    else
        webkit_web_view_load_uri(web_view, target.c_str());
}

gboolean on_recovery_time(gpointer) {
    recovery_source = 0;
    platform::run_guarded("bringing the site page back", recover_now);
    return G_SOURCE_REMOVE;
}

void cancel_recovery() {
    if (recovery_source) g_source_remove(recovery_source);
    recovery_source = 0;
}

// Never inside WebKit's own signal: the recovery runs from the main loop.
void schedule_recovery() {
    if (recovery_source) return;  // one is on its way
    auto delay = recovery_pace.next(RecoveryPace::Clock::now());
    recovery_source = g_timeout_add(static_cast<guint>(delay.count()), on_recovery_time, nullptr);
}

// A crashed page leaves a frozen picture: the site is loaded again, a start
// the page tells from any other only by what it stored. Native work (a
// transfer) goes on untouched.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    platform::run_guarded("the end of the page's web process", [reason] {
        std::fprintf(stderr, "quillfen: the page's web process ended (%s); loading the site again\n",
                     reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                     : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? "ended by the program"
                                                                        : "crashed");
        site_shown = false;
        loading_page = false;
        page_gone = true;
        schedule_recovery();
    });
}

void on_top_frame_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    platform::run_guarded("a page load", [view, event] {
        if (event == WEBKIT_LOAD_STARTED) loading_page = true;
        if (event == WEBKIT_LOAD_FINISHED) loading_page = false;
        if (event != WEBKIT_LOAD_COMMITTED) return;
        check_guard_loaded();
        loading_page = false;
        page_gone = false;
        const char* address = webkit_web_view_get_uri(view);
        site_shown = on_site(address);
        page_before = last_site_page;
        if (site_shown) {
            cancel_recovery();  // the site is back: a late recovery would load it over
            last_site_page = address;
        } else {
            schedule_recovery();  // about:, or a load the guards could not stop
        }
    });
}

// A load that failed after its commit replaced the page with a broken one
// (the guard shows no error page for it): the page before comes back.
gboolean on_top_frame_failed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError*, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED) return FALSE;
    platform::run_guarded("a failed page", [] {
        site_shown = false;
        last_site_page = page_before;
        schedule_recovery();
    });
    return FALSE;  // what is shown meanwhile is the guard's decision
}

// The page's own moves inside its document (history, fragments).
void on_address_changed(WebKitWebView* view, GParamSpec*, gpointer) {
    platform::run_guarded("a page address", [view] {
        const char* address = webkit_web_view_get_uri(view);
        if (site_shown && !loading_page && on_site(address)) last_site_page = address;
    });
}

void on_window_destroyed(GtkWidget*, gpointer) {
    window_widget = nullptr;
    web_view = nullptr;
    ground_css = nullptr;
    cancel_recovery();
}

// Lives as long as the window; freed with its signal connection. A page load
// counts once it replaces the page: a load the navigation guard refused, or
// one that became a download, leaves the page and its declared transfer be.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED)
        platform::run_guarded("a page load", *static_cast<std::function<void()>*>(data));
}

void set_icon(GtkWindow* window) {
    const auto& pixels = config::app_context().window_icon;
    if (pixels.size() != 32 * 32 * 4) return;
    GBytes* bytes = g_bytes_new(pixels.data(), pixels.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
}

}  // namespace

common::Result<void> open_main_window(GtkApplication* app, const MainWindowSpec& spec) {
    platform::assert_main_thread("open_main_window");
    if (window_widget) return common::fail("a window with the label `main` already exists");
    WebKitWebContext* context = TRY(make_web_context());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* init = webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, init);
    webkit_user_script_unref(init);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, nullptr));
    install_bridge(content, WEBKIT_WEB_VIEW(view), *spec.commands);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_top_frame_failed), nullptr);  // before the guard's
    install_navigation_guard(WEBKIT_WEB_VIEW(view), config::deployment().site_origin);
    install_page_downloads(context, WEBKIT_WEB_VIEW(view));
    g_object_unref(context);  // the view holds both from here on
    g_object_unref(content);

    GtkWidget* window = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Quillfen");
    gtk_window_set_role(GTK_WINDOW(window), "main");
    set_icon(GTK_WINDOW(window));
    GdkGeometry hints{};
    hints.min_width = 900;
    hints.min_height = 600;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_default_size(GTK_WINDOW(window), spec.geometry.width, spec.geometry.height);
    if (spec.geometry.position) gtk_window_move(GTK_WINDOW(window), spec.geometry.position->first,
                                                spec.geometry.position->second);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_top_frame_load), nullptr);
    g_signal_connect(view, "notify::uri", G_CALLBACK(on_address_changed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    if (spec.on_load_started) {
        g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed),
                              new std::function<void()>(spec.on_load_started),
                              [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                              GConnectFlags(0));
    }

    window_widget = window;
    web_view = WEBKIT_WEB_VIEW(view);
    start_address = spec.url;
    webkit_web_view_load_uri(web_view, spec.url.c_str());
    gtk_widget_show_all(window);
    return {};
}

GtkWidget* main_window() { return window_widget; }

WebKitWebView* main_web_view() { return web_view; }

void apply_window_theme(Theme theme) {
    if (platform::on_main_thread()) set_window_theme_now(theme);
    else platform::post_to_main([theme] { set_window_theme_now(theme); });
}

void apply_theme_table(const std::string& stored) {
    platform::assert_main_thread("apply_theme_table");
    if (!window_widget) return;
    const char* ground = stored == "light"  ? light_ground
                         : stored == "dark" ? dark_ground
                                            : (window_is_dark() ? dark_ground : light_ground);
    if (set_window_ground(ground)) set_view_ground(ground);
    set_window_theme_now(theme_from_word(stored));
}

void set_main_zoom(double zoom) {
    platform::assert_main_thread("set_main_zoom");
    if (web_view) webkit_web_view_set_zoom_level(web_view, zoom);
}

void show_main_window() {
    platform::assert_main_thread("show_main_window");
    if (!window_widget) return;
    gtk_widget_show(window_widget);
    gtk_window_deiconify(GTK_WINDOW(window_widget));
    gtk_window_present(GTK_WINDOW(window_widget));
}

void navigate_main(const std::string& url) {
    platform::assert_main_thread("navigate_main");
    if (web_view) webkit_web_view_load_uri(web_view, url.c_str());
}

void reload_main() {
    platform::assert_main_thread("reload_main");
    if (!web_view) return;
    if (site_shown) {
        webkit_web_view_reload(web_view);
    } else {
        cancel_recovery();  // the user does not wait for the pace
        recover_now();
    }
}

bool site_page_shown() {
    platform::assert_main_thread("site_page_shown");
    return site_shown;
}

std::chrono::milliseconds RecoveryPace::next(Clock::time_point now) {
    using std::chrono::milliseconds;
    constexpr auto soon = std::chrono::seconds(10);
    m_quick = m_last && now - *m_last < soon ? m_quick + 1 : 0;
    milliseconds delay(0);
    if (m_quick > 0) delay = std::min(milliseconds(30000), milliseconds(1000 << std::min(m_quick - 1, 5)));
    m_last = now + delay;  // when the page is there again
    return delay;
}

}  // namespace app
