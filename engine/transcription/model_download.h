#pragma once
// Getting the chosen speech model onto disk: the choice, and when its file is
// missing a download from the model repository into the models folder that
// resumes an earlier partial file, reports "model" progress to the page,
// honours the stop flag, and accepts the file only when its SHA-256 is the
// catalogue's. Blocking; runs on a worker thread of the run time. Thread-safe.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.h"
#include "engine/transcription/models.h"

namespace app {

struct ModelProgress {
    std::string model;
    std::string step;  // "downloading", "checking" or "ready"
    uint64_t done = 0;
    uint64_t total = 0;
    double bytes_per_sec = 0;
};

// The model shape of "qf-transcribe-progress"; path is the run's media path, "" for qf_transcribe_model.
nlohmann::json model_progress_payload(const std::string& path, const ModelProgress& progress);

// The choice with its path set, or the error text; events carry path_text.
[[nodiscard]] common::Result<engine::ModelChoice> prepare_model(const std::string& path_text,
                                                                const std::optional<std::string>& model_id,
                                                                const std::atomic<bool>& stop);

// Fetches one model into the folder (resuming "{file}.part"); the model file's
// path. One fetch of a model runs at a time: a second call waits for the first
// and takes its answer ("stopped" when its own stop flag is set meanwhile; when
// the first call was stopped, the second carries on from its partial file). A
// fetch in another process of the program on the same folder holds the lock
// file "{file}.lock"; a call waits for it and then finds the model installed
// or carries on from its partial file.
[[nodiscard]] common::Result<std::filesystem::path> fetch_model(const std::filesystem::path& folder,
                                                                const engine::ModelSpec& spec,
                                                                const std::string& path_text,
                                                                const std::atomic<bool>& stop);

// How many calls now wait for another call's fetch of their model, in this
// process or another.
size_t model_download_waiters();

}  // namespace app
