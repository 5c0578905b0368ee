#include "platform/default_apps.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <sstream>

#include "common/read_file.h"
#include "common/replace_file.h"
#include "platform/glib_error.h"
#include "platform/main_thread.h"
#include "platform/paths.h"

namespace platform {
namespace {

// A string value by the desktop entry rules: \\ \n \t \r escaped.
std::string string_value(const std::string& text) {
    std::string value;
    for (char c : text) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

// An Exec argument by the desktop entry rules: quoted when it holds a reserved
// character, with " ` $ and \ escaped inside the quotes; "%" doubled (field
// codes); then the escapes of a string value (\\ \n \t \r) on top.
std::string exec_argument(const std::string& arg) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
    std::string quoted;
    if (quote) quoted += '"';
    for (char c : arg) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    if (quote) quoted += '"';
    return string_value(quoted);
}

// GIO looks for the program of Exec before it replaces "%%" by "%", so a path
// with "%" would never be found: such a path goes to env as its argument.
std::string exec_command(const std::string& program) {
    std::string argument = exec_argument(program);
    return program.find('%') == std::string::npos ? argument : "env " + argument;
}

std::filesystem::path applications_folder() { return std::filesystem::path(g_get_user_data_dir()) / "applications"; }

}  // namespace

std::optional<std::string> content_type_of_extension(const std::string& extension) {
    gboolean uncertain = FALSE;
    std::string name = "file." + extension;
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    std::optional<std::string> result;
    if (type && !uncertain && !g_content_type_is_unknown(type)) result = type;
    g_free(type);
    return result;
}

std::optional<std::string> default_app_for_type(const std::string& type) {
    assert_main_thread("default_app_for_type");
    GAppInfo* app = g_app_info_get_default_for_type(type.c_str(), FALSE);
    if (!app) return std::nullopt;
    const char* id = g_app_info_get_id(app);
    std::optional<std::string> result;
    if (id) {
        std::string text = id;
        if (text.ends_with(".desktop")) text.resize(text.size() - 8);
        result = text;
    }
    g_object_unref(app);
    return result;
}

common::Result<void> set_default_app_for_type(const std::string& type, const std::string& app_id) {
    assert_main_thread("set_default_app_for_type");
    std::string desktop_id = app_id + ".desktop";
    GDesktopAppInfo* app = g_desktop_app_info_new(desktop_id.c_str());
    if (!app) return common::fail("no application " + desktop_id);
    GError* error = nullptr;
    bool done = g_app_info_set_as_default_for_type(G_APP_INFO(app), type.c_str(), &error);
    g_object_unref(app);
    if (!done) return common::fail(take_error_text(error));
    return {};
}

std::string desktop_entry_text(const DesktopEntry& entry) {
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << entry.name << "\n"
        << "Exec=" << exec_command(entry.program.string()) << " %U\n";
    if (!entry.icon.empty()) out << "Icon=" << string_value(entry.icon.string()) << "\n";
    out << "Terminal=false\n"
        << "StartupNotify=true\n"
        << "Categories=AudioVideo;Video;\n"
        << "MimeType=";
    for (const auto& type : entry.mime_types) out << type << ';';
    out << "\n";
    return out.str();
}

common::Result<void> install_desktop_entry(const DesktopEntry& entry) {
    std::filesystem::path folder = applications_folder();
    std::filesystem::path file = folder / (entry.app_id + ".desktop");
    DesktopEntry readable = entry;
    // GIO reads an entry's values as UTF-8 only, and the entry format has no
    // escape for other bytes.
    auto program = utf8_path_to(entry.program, entry.app_id + ".program");
    if (!program) return common::fail("the desktop entry", program.error());
    readable.program = *program;
    if (!entry.icon.empty()) {  // without an icon the entry still works
        auto icon = utf8_path_to(entry.icon, entry.app_id + ".icon" + entry.icon.extension().string());
        readable.icon = icon ? *icon : std::filesystem::path();
    }
    std::string text = desktop_entry_text(readable);
    if (auto existing = common::read_regular_file(file, 1 << 20); existing && *existing == text) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return common::fail(ec.message());
    return common::replace_file(file, text, made_records_folder());
}

common::Result<void> claim_url_scheme(const std::string& scheme, const std::string& app_id) {
    assert_main_thread("claim_url_scheme");
    std::string type = "x-scheme-handler/" + scheme;
    if (default_app_for_type(type) == app_id) return {};
    TRY(set_default_app_for_type(type, app_id));
    // xdg-open finds handlers through the folder's mimeinfo.cache.
    std::string folder = applications_folder().string();
    const char* argv[] = {"update-desktop-database", "--quiet", folder.c_str(), nullptr};
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, nullptr, &status, &error))
        return common::fail("update-desktop-database", take_error_text(error));
    if (!g_spawn_check_wait_status(status, &error)) return common::fail("update-desktop-database", take_error_text(error));
    return {};
}

}  // namespace platform
