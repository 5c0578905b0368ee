/*
 * Builds the program's permission manifest from one fixed list of page commands. permission_id
 * turns each command into an allow and a deny identifier. program_manifest maps both identifiers
 * to a Permission that names the command on the matching side, and granted_permissions lists only
 * the allow identifiers. All three read page_commands, so a command added there gets its pair and
 * its grant together.
 */
#include "config/permissions.h"

namespace config {

const std::vector<std::string>& page_commands() {
    // Built on the first call and returned by reference, so every caller sees the same vector for
    // the rest of the program.
    static const std::vector<std::string> names = {
        "qf_abort", "qf_about", "qf_awake", "qf_busy", "qf_default_for_camera_files",
        "qf_download_root", "qf_exists", "qf_get", "qf_locate", "qf_media_base",
        "qf_media_url", "qf_menu_state", "qf_mxf_claim", "qf_mxf_default", "qf_open",
        "qf_peaks", "qf_play_open", "qf_preview_drop", "qf_preview_make", "qf_preview_stop",
        "qf_project_delete", "qf_project_get", "qf_project_list", "qf_project_set",
        "qf_proxy_find", "qf_proxy_make", "qf_proxy_stop", "qf_put", "qf_read", "qf_reveal",
        "qf_save", "qf_show", "qf_sound", "qf_stat", "qf_still", "qf_store_get", "qf_store_set",
        "qf_take_opened", "qf_transcribe_local", "qf_transcribe_model", "qf_transcribe_stop",
        "qf_update_check", "qf_update_later", "qf_update_state", "qf_version",
    };
    return names;
}

// Only underscores change and every other byte is copied as it is; for example, ("deny",
// "qf_project_get") gives "deny-qf-project-get".
std::string permission_id(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    id += '-';
    for (char c : command) id += c == '_' ? '-' : c;
    return id;
}

PermissionManifest program_manifest() {
    PermissionManifest manifest;
    for (const std::string& command : page_commands()) {
        std::string allow = permission_id("allow", command);
        std::string deny = permission_id("deny", command);
        // The "allow-" and "deny-" prefixes never collide, so each of the 45 commands adds two
        // distinct keys and the map ends with 90 entries.
        manifest.permissions[allow] = Permission{allow, {command}, {}};
        manifest.permissions[deny] = Permission{deny, {}, {command}};
    }
    return manifest;
}

std::vector<std::string> granted_permissions() {
    std::vector<std::string> granted;
    // The result follows page_commands order and holds one allow identifier per command, never a
    // deny one.
    for (const std::string& command : page_commands()) granted.push_back(permission_id("allow", command));
    return granted;
}

}  // namespace config
