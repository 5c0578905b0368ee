#pragma once
// The application context: the program's identity, its service settings, the
// placeholder local page, the permission manifest and the access list. Built
// once at start (on a thread with an 8 MiB stack), read-only afterwards, so
// any thread may read it.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/access_list.h"
#include "config/permissions.h"

namespace config {

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;  // empty when absent

    // "major.minor.patch", then "-pre" and "+build" when present.
    std::string text() const;
};

[[nodiscard]] common::Result<SemVer> parse_semver(std::string_view text);

struct AppContext {
    std::string product_name;      // "Quillfen"
    std::string identifier;        // "app.quillfen.desktop"
    std::string package_name;      // "quillfen-desktop"
    std::string authors;
    std::string description;
    SemVer version;
    std::vector<std::string> icons;
    nlohmann::json services;       // service name -> settings ("deep-link", "updater")
    std::map<std::string, std::string> assets;  // the local page's files by path
    std::vector<uint8_t> window_icon;           // 32 x 32 RGBA
    std::map<std::string, PermissionManifest> manifests;
    AccessList access;
};

// Builds the whole context from constants; an error only for a build fault
// (a version text that does not parse).
[[nodiscard]] common::Result<AppContext> make_app_context();

// Hands the context built at start to the rest of the program.
void install_app_context(AppContext context);

// The installed context; made on first use when start-up installed none (tests).
const AppContext& app_context();

}  // namespace config
