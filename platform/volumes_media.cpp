/*
 * Lists the candidate mount folders, the per-user ones first, without checking that any exist.
 */
#include "platform/volumes.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {

std::vector<std::filesystem::path> volume_folders() {
    std::string user;
    // USER first, else the name in the effective user's passwd entry; an empty USER counts as
    // unset.
    if (const char* name = std::getenv("USER"); name && *name) {
        user = name;
    } else if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name) {
        user = entry->pw_name;
    }
    std::vector<std::filesystem::path> folders;
    // A user name holding "/" would name another folder.
    if (!user.empty() && user.find('/') == std::string::npos && user != "." && user != "..") {
        folders.push_back(std::filesystem::path("/media") / user);
        folders.push_back(std::filesystem::path("/run/media") / user);
    }
    folders.push_back("/media");
    folders.push_back("/mnt");
    return folders;
}

}  // namespace platform
