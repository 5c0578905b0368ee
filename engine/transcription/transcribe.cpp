/*
 * Turns one media track into a timed transcript. The track is decoded to 16 kHz mono and
 * sanitised, cut down to its speech, split into chunks of at most 28 s and run chunk by chunk
 * through the speech library. The library's callbacks share one SpeechRunState per model attempt,
 * which collects segments and reports progress. When a fallback is installed and the first model
 * looks slower than real time, the callbacks ask for a switch and run_transcription reruns
 * everything on the fallback. Runs over a minute record their speed in measured.json for later
 * model choices.
 */
#include "engine/transcription/transcribe.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "common/replace_file.h"
#include "common/text.h"
#include "engine/sound.h"
#include "engine/transcription/speech.h"
#include "engine/transcription/speech_library.h"
#include "engine/transcription/transcript.h"
#include "platform/hardware.h"
#include "platform/paths.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sample counts at the 16 kHz speech rate.
constexpr size_t chunk_max = 448000;     // 28 s
constexpr size_t cut_from = 320000;      // 20 s
constexpr size_t cut_last = 444800;      // 27.8 s
constexpr size_t cut_window = 3200;      // 0.2 s
constexpr size_t cut_step = 320;
std::atomic<int32_t> beam_size{5};
std::atomic<int32_t> test_threads{0};  // 0: by the hardware

std::mutex measured_mutex;  // one change of "measured.json" at a time: read, set, write

// Reads the library's clock, so a scripted clock in tests drives every elapsed time too.
double seconds_since(const SpeechLibrary& library, Clock::time_point start) {
    return std::chrono::duration<double>(library.now() - start).count();
}

// What the recogniser's callbacks of one model attempt share (their user pointer).
struct SpeechRunState {
    const SpeechLibrary* library = nullptr;
    Clock::time_point started;
    const std::atomic<bool>* stop = nullptr;
    const ProgressEmitter* emit = nullptr;
    const std::string* path = nullptr;
    std::string model_id;
    const SpeechSound* sound = nullptr;
    qf_whisper_context* context = nullptr;
    double heard_secs = 0;

    std::mutex segment_mutex;
    std::vector<TranscriptSegment> segments;  // guarded by segment_mutex

    std::mutex chunk_mutex;
    // Where the current chunk starts in the speech-only sound in seconds, and its start and length
    // as fractions of that whole sound. run_model sets them before each chunk.
    double chunk_start = 0, chunk_offset = 0, chunk_span = 1.0;  // guarded by chunk_mutex

    // The overall percent from the last progress callback, which the segment callback reads.
    std::atomic<int32_t> percent{0};
    bool may_switch = false;
    // The progress callback sets it when the projection is too slow. should_stop_speech then
    // aborts the run.
    std::atomic<bool> switch_wanted{false};
};

void report_transcribing(const SpeechRunState& state, std::vector<TranscriptSegment> copy, double progress) {
    double elapsed = seconds_since(*state.library, state.started);
    TranscribeProgress report;
    // Time left is extrapolated only past 2 %: at 30 s elapsed and 25 % done it is 120 − 30 = 90
    // s.
    if (progress > 0.02) report.left_s = elapsed / progress - elapsed;
    report.phase = "transcribing";
    report.segments = assemble_transcript(std::move(copy));
    report.model = state.model_id;
    report.progress = progress;
    (*state.emit)(transcribe_progress_payload(*state.path, report));
}

double mapped(const SpeechRunState& state, int64_t units, double chunk_start) {
    // Recogniser times are hundredths of a second within the chunk. Example: 250 in a chunk
    // starting at 28 s is 30.5 s of the speech-only sound, which is then mapped to the track.
    return map_to_track(state.sound->spans, static_cast<double>(units) / 100.0 + chunk_start);
}

void on_speech_segments(void* user, int32_t first, int32_t count) {
    auto& state = *static_cast<SpeechRunState*>(user);
    const SpeechLibrary& library = *state.library;
    double chunk_start = 0;
    {
        // The chunk lock is released before the segment lock is taken, so the two mutexes are
        // never held together.
        std::lock_guard lock(state.chunk_mutex);
        chunk_start = state.chunk_start;
    }
    std::unique_lock lock(state.segment_mutex);
    for (int32_t k = first; k < first + count; ++k) {
        std::string text = common::lossy_utf8(library.seg_text(state.context, k));
        double start = round3(mapped(state, library.seg_t0(state.context, k), chunk_start));
        double end = round3(std::max(mapped(state, library.seg_t1(state.context, k), chunk_start), start));
        std::vector<TokenPiece> tokens;
        int32_t n = library.n_tokens(state.context, k);
        for (int32_t j = 0; j < n; ++j) {
            TokenPiece token;
            token.special = library.tok_special(state.context, k, j) == 1;
            // Special tokens are kept, without text or times.
            if (token.special) {
                tokens.push_back(std::move(token));
                continue;
            }
            token.text = common::lossy_utf8(library.tok_text(state.context, k, j));
            int64_t t0 = 0, t1 = 0, align = 0;
            float probability = 0;
            library.tok_times(state.context, k, j, &t0, &t1, &align, &probability);
            token.start = round3(mapped(state, t0, chunk_start));
            token.end = round3(mapped(state, t1, chunk_start));
            tokens.push_back(std::move(token));
        }
        // make_segment may drop a segment; only what it returns is kept.
        if (auto segment = make_segment(text, start, end, tokens)) state.segments.push_back(std::move(*segment));
    }
    // The copy is taken under the lock and reported after releasing it, so other callbacks need
    // not wait for the emit.
    std::vector<TranscriptSegment> copy = state.segments;
    double progress = state.percent.load() / 100.0;
    lock.unlock();
    report_transcribing(state, std::move(copy), progress);
}

void on_speech_progress(void* user, int32_t chunk_percent) {
    auto& state = *static_cast<SpeechRunState*>(user);
    int32_t percent = 0;
    {
        std::lock_guard lock(state.chunk_mutex);
        // Scales the chunk's percent into the whole sound. Example: a chunk at offset 0.448
        // spanning 0.448, at 50 %, gives 0.672, so 67.
        double overall = chunk_percent * state.chunk_span / 100.0 + state.chunk_offset;
        double whole = std::round(overall * 100.0);
        // A NaN leaves 0. Anything else is clamped into int32 range first, because converting an
        // out-of-range double to int is undefined.
        if (!std::isnan(whole))
            percent = static_cast<int32_t>(std::clamp(whole, double(std::numeric_limits<int32_t>::min()),
                                                      double(std::numeric_limits<int32_t>::max())));
    }
    state.percent = percent;
    double elapsed = seconds_since(*state.library, state.started);
    if (state.may_switch && projected_too_slow(percent, elapsed, state.heard_secs)) state.switch_wanted = true;
    std::lock_guard lock(state.segment_mutex);
    report_transcribing(state, state.segments, percent / 100.0);
}

int32_t should_stop_speech(void* user) {
    auto& state = *static_cast<SpeechRunState*>(user);
    // Non-zero tells the library to abort the current run, alike for a stop and for a wanted
    // switch.
    return state.stop->load() || state.switch_wanted.load() ? 1 : 0;
}

struct Attempt {
    bool failed = false;
    int32_t code = 0;
    std::vector<TranscriptSegment> segments;
    std::string detected;  // language
};

// One model over every chunk; "stopped", a switch and a failed run are for the caller to sort out.
common::Result<Attempt> run_model(const TranscriptionJob& job, const InstalledModel& model, bool may_switch,
                                  const SpeechSound& sound, const std::vector<SpeechChunk>& chunks,
                                  int32_t threads, SpeechRunState& state) {
    const SpeechLibrary& library = *state.library;
    library.quiet(1);
    // The path's own bytes: a folder name that is not UTF-8 must still load.
    const std::string& path = model.path.native();
    // c_str would end the path at a nul byte and name another file, so such a path is refused.
    if (auto nul = path.find('\0'); nul != std::string::npos)
        return common::fail(fmt::format("nul byte found in provided data at position: {}", nul));
    qf_whisper_context* context = library.open(path.c_str(), 1, -1);
    if (!context) return common::fail(fmt::format("the speech model could not be loaded ({})", model.path.string()));

    // No language, an empty one or "auto" lets the recogniser detect it.
    bool automatic = !job.language || job.language->empty() || *job.language == "auto";
    std::string language = automatic ? "" : *job.language;
    // Timing restarts with each attempt, so the switch projection and the time left count from
    // this model's start.
    state.started = library.now();
    state.model_id = model.spec.id;
    state.context = context;
    state.may_switch = may_switch;

    Attempt attempt;
    double total = static_cast<double>(std::max<size_t>(sound.samples.size(), 1));
    for (const SpeechChunk& chunk : chunks) {
        {
            std::lock_guard lock(state.chunk_mutex);
            state.chunk_start = static_cast<double>(chunk.start) / speech_rate;
            state.chunk_offset = static_cast<double>(chunk.start) / total;
            state.chunk_span = static_cast<double>(chunk.count) / total;
        }
        int32_t code = library.run(context, sound.samples.data() + chunk.start, static_cast<int32_t>(chunk.count),
                                   language.c_str(), threads, beam_size.load(), &state, on_speech_progress,
                                   on_speech_segments, should_stop_speech);
        // The caller looks at stop and switch before failure, so a run aborted for either is not
        // reported as failed.
        if (code != 0) {
            attempt.failed = true;
            attempt.code = code;
            break;
        }
        if (job.stop->load() || state.switch_wanted) break;
        // Reads the language after a completed chunk until one is found. In automatic mode every
        // later chunk then runs with that language.
        if (attempt.detected.empty()) {
            attempt.detected = common::lossy_utf8(library.lang(context));
            if (automatic && !attempt.detected.empty()) language = attempt.detected;
        }
    }
    // Reached on every path after a successful open, including a failed or aborted chunk.
    library.close(context);
    state.context = nullptr;
    std::lock_guard lock(state.segment_mutex);
    attempt.segments = std::move(state.segments);
    return attempt;
}

// Replaced whole, so that a crash or a second job never leaves half a file.
void record_speed(const fs::path& folder, const std::string& model_id, double factor) {
    // Serialises the read, the change and the write, so two jobs of this process finishing
    // together keep both entries.
    std::lock_guard lock(measured_mutex);
    MeasuredSpeeds speeds = read_measured(folder);
    speeds[model_id] = factor;
    fs::path file = folder / "measured.json";
    (void)common::replace_file(file, measured_text(speeds), platform::made_records_folder());  // a failure is ignored
}

// What the recogniser can take: a sample that is not a number or infinite
// becomes silence, and the rest stays within full scale. Otherwise its
// spectrogram fills with infinities, and every window is decoded again at
// each temperature (a run many times slower).
void keep_usable(std::span<float> samples) {
    for (float& x : samples) x = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
}

// The performance cores (2 to 8), but never more threads than this process
// may run at once: ggml's threads wait for each other by spinning.
int32_t speech_threads() {
    // A count pinned by tests wins.
    if (int32_t pinned = test_threads.load()) return pinned;
    uint32_t cores = std::clamp<uint32_t>(probe_hardware().performance_cores, 2, 8);
    // Example: 10 performance cores clamp to 8; with 4 usable processors, 4 threads run.
    return static_cast<int32_t>(std::min(cores, platform::usable_processors()));
}

}  // namespace

// Empty input gives no chunks, and input of 28 s or less gives one chunk.
std::vector<SpeechChunk> plan_chunks(std::span<const float> samples) {
    std::vector<SpeechChunk> chunks;
    size_t position = 0;
    while (position < samples.size()) {
        size_t left = samples.size() - position;
        if (left <= chunk_max) {
            chunks.push_back({position, left});
            break;
        }
        // Cut where it is quietest, so that no word is split between two runs.
        size_t best = position + cut_from;
        double best_energy = std::numeric_limits<double>::infinity();
        // Windows start from 20 s to 27.8 s in 20 ms steps. The last window ends exactly at 28 s,
        // inside the samples because more than 28 s remain. Ties keep the earlier window.
        for (size_t at = position + cut_from; at <= position + cut_last; at += cut_step) {
            double energy = 0;
            for (size_t i = at; i < at + cut_window; ++i) energy += double(samples[i]) * double(samples[i]);
            if (energy < best_energy) {
                best_energy = energy;
                best = at;
            }
        }
        // The cut falls mid-window, so every chunk but the last lasts 20.1 to 27.9 s.
        size_t cut = best + cut_window / 2;
        chunks.push_back({position, cut - position});
        position = cut;
    }
    return chunks;
}

void set_speech_settings_for_tests(int32_t threads, int32_t beams) {
    test_threads = threads;
    beam_size = beams;
}

bool projected_too_slow(int32_t percent, double elapsed_secs, double heard_secs) {
    // Needs at least 5 % done and 20 s spent, then projects the total time: 25 s at 10 % projects
    // 250 s, too slow for 200 s of heard speech.
    return percent >= 5 && elapsed_secs > 20 && elapsed_secs / (percent / 100.0) > heard_secs;
}

common::Result<nlohmann::json> run_transcription(const TranscriptionJob& job) {
    const ModelSpec& chosen = job.choice.spec;
    const SpeechLibrary& library = speech_library();
    int32_t threads = speech_threads();

    std::vector<float> track;
    SoundOptions options;
    options.track = job.track.value_or(0);
    options.channel = job.channel;
    options.rate = speech_rate;
    auto on_sound_progress = [&](double done) {
        TranscribeProgress report{std::nullopt, "reading", {}, chosen.id, done};
        job.emit(transcribe_progress_payload(job.path, report));
    };
    // Each decoded block is sanitised and appended to track, and the block is then emptied.
    auto on_sound_samples = [&](std::vector<float>& samples, bool) -> common::Result<void> {
        keep_usable(samples);
        track.insert(track.end(), samples.begin(), samples.end());
        samples.clear();
        return {};
    };
    TRY(decode_sound_track(job.path, options, *job.stop, on_sound_progress, on_sound_samples));

    // took_secs and the recorded speed count from here, so decoding time is left out.
    Clock::time_point decoded = library.now();
    job.emit(transcribe_progress_payload(job.path, {std::nullopt, "speech", {}, chosen.id, 0}));
    double secs = static_cast<double>(track.size()) / speech_rate;

    std::optional<SpeechSound> sound = find_speech_regions(track);
    // No speech gives a silent transcript with zeros, not an error.
    if (!sound) {
        return nlohmann::json{{"heard_secs", 0},     {"language", ""},
                              {"model", "whisper.cpp " + chosen.id},
                              {"rtf", 0},            {"secs", secs},
                              {"segments", nlohmann::json::array()},
                              {"state", "silent"},   {"took_secs", seconds_since(library, decoded)},
                              {"version", whisper_version_text()}};
    }
    // Planned once and reused if the fallback reruns.
    std::vector<SpeechChunk> chunks = plan_chunks(sound->samples);

    // The chosen model must be installed, since choice.path is dereferenced as set.
    InstalledModel current{chosen, *job.choice.path};
    std::optional<std::string> switched_from;
    Attempt attempt;
    while (true) {
        // At most one switch, and only when a fallback exists.
        bool may_switch = !switched_from && job.choice.fallback.has_value();
        // Fresh state for each attempt, so an abandoned attempt's segments and progress are
        // discarded.
        SpeechRunState state;
        state.library = &library;
        state.stop = job.stop.get();
        state.emit = &job.emit;
        state.path = &job.path;
        state.sound = &*sound;
        state.heard_secs = sound->heard_secs;
        attempt = TRY(run_model(job, current, may_switch, *sound, chunks, threads, state));
        // A stop wins over everything, even over a finished last chunk.
        if (job.stop->load()) return common::fail("stopped");
        if (state.switch_wanted) {
            switched_from = current.spec.id;
            // The fallback reruns every chunk from the start.
            current = *job.choice.fallback;
            continue;
        }
        if (attempt.failed) return common::fail(fmt::format("the speech model stopped with code {}", attempt.code));
        break;
    }

    bool automatic = !job.language || job.language->empty() || *job.language == "auto";
    double took = seconds_since(library, decoded);
    nlohmann::json transcript = {
        {"heard_secs", round3(sound->heard_secs)},
        {"language", automatic ? attempt.detected : *job.language},
        {"model", "whisper.cpp " + current.spec.id},
        {"rtf", secs > 0 ? took / secs : 0.0},
        {"secs", round3(secs)},
        {"segments", write_segments_json(assemble_transcript(std::move(attempt.segments)))},
        {"state", "ok"},
        {"took_secs", took},
        {"version", whisper_version_text()},
    };
    if (switched_from) transcript["switched_from"] = *switched_from;
    // Only tracks over a minute record a factor, under the model that finished: seconds taken per
    // heard second, with heard time counted as at least 1 s. Example: 90 s for 120 s heard records
    // 0.75; a factor above 1 makes choose_model pick "small" later.
    if (round3(secs) > 60) record_speed(job.models_folder, current.spec.id, took / std::max(sound->heard_secs, 1.0));
    return transcript;
}

}  // namespace engine
