#pragma once
// The transcription job: one sound track of a media file decoded to 16 kHz
// mono, its speech regions joined into a speech-only sound, recognised in
// chunks of at most 28 s with the chosen model (switching once to the
// fallback when the first model is projected slower than real time), the
// segments assembled into a transcript, progress reported, and the model's
// speed recorded in "measured.json". Blocking; runs on a worker thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/transcription/models.h"

namespace engine {

// Hands one "qf-transcribe-progress" payload to the page; may be called from any thread.
using ProgressEmitter = std::function<void(const nlohmann::json& payload)>;

struct TranscriptionJob {
    ProgressEmitter emit;
    std::string path;
    std::filesystem::path models_folder;
    ModelChoice choice;  // its path is set
    std::optional<std::string> language;  // "" and "auto" mean detection
    std::optional<uint32_t> track;
    std::optional<uint32_t> channel;
    std::shared_ptr<std::atomic<bool>> stop;
};

// The Transcript as a JSON object (keys in byte order), or the error text.
[[nodiscard]] common::Result<nlohmann::json> run_transcription(const TranscriptionJob& job);

struct SpeechChunk {
    size_t start = 0, count = 0;  // samples of the speech-only sound
};

// Chunks of at most 28 s, each cut in the middle of the quietest 0.2 s between 20 s and 27.8 s.
std::vector<SpeechChunk> plan_chunks(std::span<const float> samples);

// True when a run that has done percent after elapsed seconds is projected
// slower than the speech it hears (decided only after 20 s and 5 %).
bool projected_too_slow(int32_t percent, double elapsed_secs, double heard_secs);

// Runs use the performance cores (2 to 8, and no more than the processors this
// process may run on) and beam search with 5 beams. Tests pin both (threads 0 =
// by the hardware): the test model's tensors are so small that ggml's threads
// mostly wait for each other on a loaded machine.
void set_speech_settings_for_tests(int32_t threads, int32_t beams);

}  // namespace engine
