/*
 * Makes or reuses a quick preview of one clip. qf_preview_make checks that the clip is a regular
 * file and names the cache file from its path, size and modification time. It then registers a
 * stop flag under the page's key and runs preview_job, which either reports an existing file or
 * encodes a new one while PreviewProgressEmitter throttles progress events. The flag is removed
 * afterwards whether the job succeeded, failed or threw.
 */
#include "engine/commands/preview_commands.h"

#include <exception>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <xxhash.h>

#include "app/events.h"
#include "common/text.h"
#include "engine/job_file.h"
#include "engine/job_stops.h"
#include "engine/preview.h"
#include "platform/paths.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr XXH64_hash_t preview_name_seed = 0x7166;

// Milliseconds since 1970; 0 for times before it.
uint64_t modified_ms(const struct stat& status) {
    const int64_t seconds = status.st_mtim.tv_sec;
    if (seconds < 0) return 0;
    // Seconds and nanoseconds become whole milliseconds: tv_sec 2 with tv_nsec 345'678'901 gives
    // 2000 + 345 = 2345.
    return uint64_t(seconds) * 1000 + uint64_t(status.st_mtim.tv_nsec) / 1'000'000;
}

}  // namespace

std::string preview_file_name(std::string_view path_text, uint64_t size, uint64_t mtime_ms) {
    // The separators keep the three fields apart, so any change to the path, size or modification
    // time changes the hashed text, and a preview of an edited clip gets a different name.
    const std::string named = fmt::format("{}|{}|{}", path_text, size, mtime_ms);
    return fmt::format("pv-{:016x}.mp4", XXH64(named.data(), named.size(), preview_name_seed));
}

common::Result<fs::path> send_proxies_dir() {
    fs::path cache = TRY(platform::app_cache_folder());
    return cache / "send-proxies";
}

void PreviewProgressEmitter::operator()(double progress) {
    const auto now = std::chrono::steady_clock::now();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_emission);
    // The negated test keeps NaN throttled like any partial value, and only 1 or more skips the
    // wait; for example, 0.5 arriving 100 ms after the last event is dropped.
    if (!(progress >= 1.0) && waited.count() < 250) return;
    last_emission = now;
    // Written as text: the key first, then the progress (null when not finite).
    emit_event_text("qf-preview", fmt::format("{{\"key\":{},\"progress\":{}}}", nlohmann::json(key).dump(),
                                              nlohmann::json(progress).dump()));
}

common::Result<nlohmann::json> preview_job(const fs::path& preview_path, const std::string& clip_path,
                                           std::string key, const common::StopFlag& stop) {
    const std::string shown = common::lossy_utf8(preview_path.string());
    std::error_code ec;
    const uintmax_t existing = fs::file_size(preview_path, ec);
    // A stat error or an empty file falls through to a fresh encode, so a zero-byte leftover under
    // the final name is never reported as reused.
    if (!ec && existing != 0) {
        return nlohmann::json{{"bytes", uint64_t(existing)}, {"ok", true}, {"path", shown}, {"reused", true}};
    }
    PreviewProgressEmitter emitter{std::chrono::steady_clock::now(), std::move(key)};
    // A cache file: published only when complete, never over one that another job finished first.
    engine::PreviewInfo info = TRY(engine::make_preview_file(clip_path, preview_path.string(),
                                                             engine::quick_preview_spec(), std::ref(emitter), *stop,
                                                             engine::JobFile::Publish::no_replace));
    return nlohmann::json{
        {"bytes", info.bytes},   {"duration_s", info.duration}, {"encoder", info.encoder},
        {"height", info.height}, {"ok", true},                  {"path", info.output},
        {"reused", false},       {"seconds", info.seconds},     {"width", info.width},
        {"x_realtime", info.x_realtime},
    };
}

common::Result<nlohmann::json> qf_preview_make(const std::string& path, const std::string& key) {
    if (path.empty()) return nlohmann::json{{"engine", true}, {"spec", "quick"}};
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return common::fail("that clip isn't where it was");
    }
    fs::path folder = TRY(send_proxies_dir());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return common::fail(common::os_error_text(ec.value()));
    const fs::path preview_path = folder / preview_file_name(path, uint64_t(status.st_size), modified_ms(status));

    common::StopFlag stop = engine::preview_jobs().put(key);
    common::Result<nlohmann::json> result;
    try {
        // The dispatcher already runs this command on the blocking pool, one thread per call.
        result = preview_job(preview_path, path, key, stop);
    } catch (const std::exception& e) {
        // Throws from the encoder become a failure here, so the removal of the flag below still
        // runs.
        result = common::fail("the preview job failed", e.what());
    }
    // A newer job under the same key keeps its own flag, so it can still be stopped.
    engine::preview_jobs().remove(key, stop);
    return result;
}

CommandResult preview_make_command(const CommandArgs& args) {
    auto reply = qf_preview_make(args.text("path"), args.text("key"));
    if (!reply) return std::unexpected(std::move(reply).error());
    return Reply::json(*reply);
}

}  // namespace app
