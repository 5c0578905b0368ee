#pragma once
// The program's folders on this system. Thread-safe; nothing is created here
// but the links of utf8_path_to and utf8_path_for_now.

#include <filesystem>
#include <string>

#include "common/result.h"

namespace platform {

inline constexpr const char* bundle_identifier = "app.quillfen.desktop";

// $XDG_DATA_HOME (else ~/.local/share) / app.quillfen.desktop
common::Result<std::filesystem::path> app_data_folder();
// app_data_folder() / "made": the records of the files the program made
// (common/made_files.h); empty when there is no data folder.
std::filesystem::path made_records_folder();
// $XDG_CACHE_HOME (else ~/.cache) / app.quillfen.desktop
common::Result<std::filesystem::path> app_cache_folder();
// The XDG download folder, else ~/Downloads.
common::Result<std::filesystem::path> home_downloads_folder();
common::Result<std::filesystem::path> home_folder();

// A UTF-8 path to target, for what takes only UTF-8 paths and keeps it
// (GIO's desktop entries): target itself when it is UTF-8, else a link of
// that name in the application data folder, which lasts as long as the
// user's data, made once and replaced in one rename when it names another
// path. The link made is recorded as the program's (made_links_folder).
// Fails, saying why, when the data folder cannot hold it (one on a card
// takes no links).
common::Result<std::filesystem::path> utf8_path_to(const std::filesystem::path& target, const std::string& link_name);

// The same for what is named again at every start (WebKit's extension
// folder): where the data folder takes no link, in the cache folder, else the
// user's runtime folder, which cleaners and every logout may empty. Fails,
// saying why for each folder, when none of them can hold it.
common::Result<std::filesystem::path> utf8_path_for_now(const std::filesystem::path& target,
                                                        const std::string& link_name);

// app_data_folder() / "made-links": the records of the links those two
// made, apart from made_records_folder()'s, whose leftovers go at every
// start; empty when there is no data folder.
std::filesystem::path made_links_folder();

// Removes the links those two made whose target is gone (a tree an update
// replaced), as their records prove, once their maker has ended. May wait as
// long as the file systems do: call it where nothing waits on it.
void remove_dangling_links() noexcept;

}  // namespace platform
