#pragma once
// Proxies of a saved project's clips: where each proxy goes, which exist, and
// making one with the proxy job while its key sits in proxy_jobs (so a second
// job for the same clip is refused and qf_proxy_stop can reach it).
// Thread-safe; qf_proxy_make blocks until its job ends.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/commands.h"
#include "common/result.h"

namespace app {

// The folder when given and not empty, else "Proxy" beside the clip; then
// "{stem}.mov" ("proxy.mov" when the clip path has no stem).
std::filesystem::path proxy_output_path(const std::string& clip, const std::optional<std::string>& folder);

// Emits "qf-proxy-progress" {"n", "progress" (null when not finite), "project"}.
void emit_proxy_progress(const std::string& project, uint64_t n, double progress);

// {"clips": [{"bytes", "has", "n", "name", "proxy", "running"}, ...], "engine": true};
// {"engine": true} alone for the empty project.
[[nodiscard]] common::Result<nlohmann::json> qf_proxy_find(const std::string& project,
                                                          const std::optional<std::string>& folder);

struct ProxyMakeArgs {
    std::string project;
    uint64_t n = 0;
    std::optional<std::string> format;  // "h264", "dnxhr", else ProRes
    std::optional<std::string> size;    // "quarter", else half
    std::optional<std::string> folder;
};

// The job's report as JSON, or the page's error text.
[[nodiscard]] common::Result<nlohmann::json> qf_proxy_make(const ProxyMakeArgs& args);

CommandResult proxy_find_command(const CommandArgs& args);
CommandResult proxy_make_command(const CommandArgs& args);

}  // namespace app
