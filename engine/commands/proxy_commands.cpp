/*
 * Serves the page's proxy commands for a saved project. qf_proxy_find reads the project's clips
 * and reports, for each index, where its proxy goes, its size and whether a job holds its key.
 * qf_proxy_make checks one clip, claims its key in proxy_jobs with put_new, runs the encode on the
 * calling thread and releases the key afterwards. Both use proxy_output_path, so with the same
 * folder, find reports the files that make writes.
 */
#include "engine/commands/proxy_commands.h"

#include <cmath>
#include <exception>
#include <system_error>

#include "app/events.h"
#include "app/projects/store.h"
#include "common/text.h"
#include "engine/job_stops.h"
#include "engine/proxy.h"

namespace app {
namespace fs = std::filesystem;
namespace {

constexpr const char* no_project = "That project isn't on this computer.";

std::string display(const fs::path& path) { return common::lossy_utf8(path.native()); }

// The last component of a path; none for the empty path and for "." or "..".
std::optional<std::string> last_component(const fs::path& path) {
    fs::path name = path.filename();
    // A path ending in a separator has an empty filename: "/clips/" gives none, while
    // "/clips/a.mov" gives "a.mov".
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name.native();
}

uint64_t size_or_zero(const fs::path& path) {
    std::error_code error;
    auto size = fs::file_size(path, error);
    // A missing proxy or any stat error counts as 0 bytes, which find reports as has: false.
    return error ? 0 : uint64_t(size);
}

engine::ProxyFormat format_from_word(const std::optional<std::string>& word) {
    if (word == "h264") return engine::ProxyFormat::h264;
    if (word == "dnxhr") return engine::ProxyFormat::dnxhr;
    return engine::ProxyFormat::prores;
}

}  // namespace

fs::path proxy_output_path(const std::string& clip, const std::optional<std::string>& folder) {
    fs::path clip_path(clip);
    fs::path dir;
    if (folder && !folder->empty()) {
        dir = *folder;
    } else {
        fs::path parent = clip_path.parent_path();
        // "/media/a.mov" gives "/media/Proxy"; a bare "a.mov" has an empty parent and gives the
        // relative "Proxy".
        dir = parent == clip_path ? fs::path("Proxy") : parent / "Proxy";  // the root has no parent
    }
    std::string name = "proxy";
    // Without a usable last component, or with an empty stem, the name stays "proxy";
    // "/m/A001.MXF" gives "A001.mov".
    if (last_component(clip_path)) {
        std::string stem = clip_path.stem().native();
        if (!stem.empty()) name = common::lossy_utf8(stem);
    }
    return dir / (name + ".mov");
}

void emit_proxy_progress(const std::string& project, uint64_t n, double progress) {
    nlohmann::json value = std::isfinite(progress) ? nlohmann::json(progress) : nlohmann::json();
    emit_event("qf-proxy-progress", {{"n", n}, {"progress", value}, {"project", project}});
}

common::Result<nlohmann::json> qf_proxy_find(const std::string& project, const std::optional<std::string>& folder) {
    if (project.empty()) return nlohmann::json{{"engine", true}};
    auto record = read_project(project);
    if (!record) return common::fail(no_project);
    nlohmann::json clips = nlohmann::json::array();
    auto found = record->find("clips");
    if (found != record->end() && found->is_array()) {
        // n is the clip's position in the array, the same n that make and stop take; a clip
        // without a string path still gets an entry, built from the empty path.
        for (size_t i = 0; i < found->size(); ++i) {
            const nlohmann::json& clip = (*found)[i];
            std::string path;
            if (clip.is_object() && clip.contains("path") && clip["path"].is_string()) path = clip["path"];
            fs::path proxy = proxy_output_path(path, folder);
            uint64_t bytes = size_or_zero(proxy);
            auto name = last_component(fs::path(path));
            clips.push_back({{"bytes", bytes},
                             {"has", bytes != 0},
                             {"n", i},
                             {"name", name ? nlohmann::json(common::lossy_utf8(*name)) : nlohmann::json()},
                             {"proxy", display(proxy)},
                             {"running", engine::proxy_jobs().contains(engine::proxy_job_key(project, i))}});
        }
    }
    return nlohmann::json{{"clips", std::move(clips)}, {"engine", true}};
}

common::Result<nlohmann::json> qf_proxy_make(const ProxyMakeArgs& args) {
    auto record = read_project(args.project);
    if (!record) return common::fail(no_project);
    auto clips = record->find("clips");
    // size() <= n rejects an index past the end; for example, n 3 with three clips.
    if (clips == record->end() || !clips->is_array() || clips->size() <= args.n) {
        return common::fail("That clip isn't in this project.");
    }
    const nlohmann::json& clip = (*clips)[args.n];
    if (!clip.is_object() || !clip.contains("path") || !clip["path"].is_string()) {
        return common::fail("That clip isn't in this project.");
    }
    std::string source = clip["path"];
    std::error_code error;
    // With an error code, status does not throw; a missing source reads as not a regular file.
    if (source.empty() || !fs::is_regular_file(fs::status(source, error))) {
        return common::fail("That clip isn't where it was when the project was saved. Put the card back and try again.");
    }

    std::string key = engine::proxy_job_key(args.project, args.n);
    // put_new gives an empty flag when the key is already held, which refuses a second job for the
    // same clip.
    common::StopFlag flag = engine::proxy_jobs().put_new(key);
    if (!flag) return common::fail("That clip's proxy is already being made.");
    engine::ProxyJob job{
        .source = source,
        .output = proxy_output_path(source, args.folder).native(),
        .project = args.project,
        .n = args.n,
        .stop = flag,
        .size = args.size == "quarter" ? engine::ProxySize::quarter : engine::ProxySize::half,
        .format = format_from_word(args.format),
        .progress = emit_proxy_progress,
    };
    // The command already runs on the blocking pool: the job runs here.
    common::Result<engine::ProxyReport> report = common::fail("the proxy job did not finish");
    // Every exception is caught, so the key is removed below; a job that threw would otherwise
    // leave the clip marked running and refuse later jobs.
    try {
        report = engine::make_proxy(job);
    } catch (const std::exception& thrown) {
        report = common::fail("the proxy job did not finish", thrown.what());
    } catch (...) {
        report = common::fail("the proxy job did not finish");
    }
    engine::proxy_jobs().remove(key, flag);
    if (!report) return std::unexpected(std::move(report).error());
    // A failed job's error text goes to the page unchanged.
    return engine::to_json(*report);
}

CommandResult proxy_find_command(const CommandArgs& args) {
    return reply_json(qf_proxy_find(args.text("project"), args.opt_text("folder")));
}

CommandResult proxy_make_command(const CommandArgs& args) {
    // Unless these arguments name otherwise, the proxy is ProRes at half size in a Proxy folder
    // beside the clip.
    return reply_json(qf_proxy_make({
        .project = args.text("project"),
        .n = args.unsigned64("n"),
        .format = args.opt_text("format"),
        .size = args.opt_text("size"),
        .folder = args.opt_text("folder"),
    }));
}

}  // namespace app
