#pragma once
// What the page's about panel shows: the program's version, the native
// engines this build links and the licences of what it is made from.
// Thread-safe.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/commands.h"

namespace app {

// The version as "major.minor.patch[-pre][+build]".
std::string program_version();

// The reply of qf_about for a given licence document text (parsed at every call).
nlohmann::json about_reply(std::string_view licence_document);

// This build's licence document (made at build time).
std::string_view licence_document();

CommandResult version_command(const CommandArgs&);
CommandResult about_command(const CommandArgs&);

}  // namespace app
