#pragma once
// Quick previews for the page: small MP4 files in the cache folder
// "send-proxies", named by the clip's path, size and modification time, made
// once per unchanged clip and reused, with "qf-preview" progress events and a
// stop flag under the page's key.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "common/result.h"
#include "common/stop_flags.h"

namespace app {

// "pv-" + XXH64 (seed 0x7166) of "{path}|{size}|{mtime_ms}" as 16 hex digits + ".mp4".
std::string preview_file_name(std::string_view path_text, uint64_t size, uint64_t mtime_ms);

// The cache folder's path; nothing is created here.
[[nodiscard]] common::Result<std::filesystem::path> send_proxies_dir();

// Progress of one preview: emits "qf-preview" at most every 250 ms, and always
// for the closing 1.
struct PreviewProgressEmitter {
    std::chrono::steady_clock::time_point last_emission;
    std::string key;
    void operator()(double progress);
};

// Reuses a non-empty file under the final name, else makes it. Blocking.
[[nodiscard]] common::Result<nlohmann::json> preview_job(const std::filesystem::path& preview_path,
                                                         const std::string& clip_path, std::string key,
                                                         const common::StopFlag& stop);

// The page command; the empty path answers {"engine":true,"spec":"quick"}. Blocking.
[[nodiscard]] common::Result<nlohmann::json> qf_preview_make(const std::string& path, const std::string& key);

CommandResult preview_make_command(const CommandArgs& args);

}  // namespace app
