/*
 * Serves the two transcription page commands. qf_transcribe_local checks the engine first. An
 * empty path gets the capability probe. Any other path registers a stop entry under that path,
 * prepares the model and runs the blocking job, passing progress on as "qf-transcribe-progress"
 * events. qf_transcribe_model prepares a model under the empty stop key. The *_command functions
 * read the page's arguments and wrap the results with reply_json.
 */
#include "engine/transcription/transcribe_commands.h"

#include <fmt/format.h>

#include <exception>

#include "app/events.h"
#include "engine/transcription/model_download.h"
#include "common/text.h"
#include "engine/ffmpeg.h"
#include "engine/job_stops.h"
#include "engine/transcription/models.h"
#include "engine/transcription/transcribe.h"

namespace app {
namespace {

// Removes the run's entry however the run ends.
class StopEntry {
public:
    // m_key is declared before m_flag, so it is already set when put() is called here; reordering
    // the members would pass an empty key.
    explicit StopEntry(std::string key) : m_key(std::move(key)), m_flag(engine::transcribe_stops().put(m_key)) {}
    // The flag goes along with the key, so the removal names this run's own entry.
    ~StopEntry() { engine::transcribe_stops().remove(m_key, m_flag); }
    // Copying is deleted so the entry is removed exactly once.
    StopEntry(const StopEntry&) = delete;
    StopEntry& operator=(const StopEntry&) = delete;
    const common::StopFlag& flag() const { return m_flag; }

private:
    std::string m_key;
    common::StopFlag m_flag;
};

// Uses the same measured factor as a run, so the probe names the model a run would pick; "ready"
// says whether choose_model found a file for it.
nlohmann::json probe_answer(const std::filesystem::path& folder, const std::optional<std::string>& model) {
    engine::ModelChoice choice = engine::choose_model(folder, model, engine::measured_large_factor(folder));
    return {{"bytes", choice.spec.size},
            {"engine", true},
            {"model", choice.spec.id},
            {"ready", choice.path.has_value()},
            {"version", engine::whisper_version_text()}};
}

}  // namespace

common::Result<nlohmann::json> qf_transcribe_local(const TranscribeArgs& args) {
    const engine::EngineStatus& status = engine::engine_status();
    if (!status) {
        // A probe with the engine off still succeeds and reports why; a real run fails with
        // "engine_off".
        if (args.path.empty()) return nlohmann::json{{"detail", status.error()}, {"engine", false}, {"off", "lgpl"}};
        return common::fail("engine_off", status.error());
    }
    std::filesystem::path folder = TRY(engine::models_dir());
    if (args.path.empty()) return probe_answer(folder, args.model);

    // The one flag goes to both prepare_model and the job, so a stop under this path reaches
    // either step; the entry lives until the run returns.
    StopEntry entry(args.path);
    engine::ModelChoice choice = TRY(prepare_model(args.path, args.model, *entry.flag()));
    engine::TranscriptionJob job{
        .emit = [](const nlohmann::json& payload) { emit_event("qf-transcribe-progress", payload); },
        .path = args.path,
        .models_folder = folder,
        .choice = std::move(choice),
        .language = args.lang,
        .track = args.track,
        .channel = args.channel,
        .stop = entry.flag(),
    };
    // The job already runs on the blocking pool (a task command); a throw there
    // must still answer the page and free the entry.
    try {
        return engine::run_transcription(job);
    } catch (const std::exception& e) {
        return common::fail(fmt::format("task panicked: {}", e.what()));
    }
}

common::Result<nlohmann::json> qf_transcribe_model(const std::optional<std::string>& model) {
    if (auto off = engine::engine_off_error()) return common::fail(*off);
    // Runs always have a non-empty path, because an empty one returns as a probe above, so the
    // empty key never collides with a run.
    StopEntry entry("");
    engine::ModelChoice choice = TRY(prepare_model("", model, *entry.flag()));
    return nlohmann::json{{"bytes", choice.spec.size},
                          {"model", choice.spec.id},
                          {"path", common::lossy_utf8(choice.path->string())},
                          {"ready", true}};
}

CommandResult transcribe_local_command(const CommandArgs& args) {
    // The braces fill TranscribeArgs by position (path, channel, track, lang, model), so
    // reordering its fields would silently swap these values.
    return reply_json(qf_transcribe_local({args.text("path"), args.opt_u32("channel"), args.opt_u32("track"),
                                         args.opt_text("lang"), args.opt_text("model")}));
}

CommandResult transcribe_model_command(const CommandArgs& args) {
    return reply_json(qf_transcribe_model(args.opt_text("model")));
}

}  // namespace app
