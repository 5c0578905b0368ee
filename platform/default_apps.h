#pragma once
// Default applications of file kinds (GIO and the desktop entries of the
// freedesktop menu). The program's own entry, "{id}.desktop" in the user's
// applications folder, declares its URL scheme and the camera file kinds.
// Main thread only (GIO's application cache is not shared between threads).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace platform {

// The content type of a file-name extension ("mxf" -> "application/mxf"), or
// none when the system does not know the extension.
std::optional<std::string> content_type_of_extension(const std::string& extension);

// The default application of a content type as its desktop id without
// ".desktop" ("vlc", "app.quillfen.desktop"), or none.
std::optional<std::string> default_app_for_type(const std::string& type);

// Makes the entry "{app_id}.desktop" the default for the type. Fails with the
// system's text (no such entry, mimeapps.list not writable).
[[nodiscard]] common::Result<void> set_default_app_for_type(const std::string& type, const std::string& app_id);

struct DesktopEntry {
    std::string app_id;                 // "app.quillfen.desktop"
    std::string name;                   // "Quillfen"
    std::filesystem::path program;      // what Exec runs
    std::vector<std::string> mime_types;  // scheme handlers and file kinds
    std::filesystem::path icon;         // the icon file; none when empty
};

// Writes "{app_id}.desktop" in the user's applications folder unless an
// identical one is there (atomically; the folder is made when missing). GIO
// reads only UTF-8: a program or icon path that is not UTF-8 is named through a
// link "{app_id}.program" or "{app_id}.icon.{ext}" in the application data
// folder. Fails, writing nothing, when no UTF-8 path to the program can be made
// ("the desktop entry: {}", saying why).
[[nodiscard]] common::Result<void> install_desktop_entry(const DesktopEntry& entry);

// The text of that entry.
std::string desktop_entry_text(const DesktopEntry& entry);

// Makes the entry "{app_id}.desktop" the default handler of the URL scheme
// and refreshes the desktop database of the user's applications folder, so
// that GIO and xdg-open both find it (GIO does not go by the entry alone).
// Nothing to do when it already is the default. Fails with the system's text.
[[nodiscard]] common::Result<void> claim_url_scheme(const std::string& scheme, const std::string& app_id);

}  // namespace platform
