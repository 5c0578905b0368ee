#pragma once
// The program's permission manifest: an allow and a deny permission for each
// page command, and the grant that admits every allow permission. Data only.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// The 45 page commands, in byte order.
const std::vector<std::string>& page_commands();

struct Permission {
    std::string identifier;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
};

// Keyed by identifier, in byte order.
struct PermissionManifest {
    std::map<std::string, Permission> permissions;
};

// "allow-" or "deny-" + the command with every "_" written as "-".
std::string permission_id(std::string_view prefix, std::string_view command);

PermissionManifest program_manifest();

// The identifiers the capability grants: every allow permission, no deny one.
std::vector<std::string> granted_permissions();

}  // namespace config
