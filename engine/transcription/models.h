#pragma once
// The speech models: the catalogue of the two models the program knows, the
// models folder and its files, the measured speeds of earlier runs, the check
// that a model is installed and intact, and the choice of a model for a run.
// Synchronous; no shared state, so any thread may call.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/hardware.h"

namespace engine {

inline constexpr const char* large_model_id = "large-v3-turbo-q5_0";
inline constexpr const char* small_model_id = "small";

struct ModelSpec {
    std::string id;
    std::string file;    // "ggml-{id}.bin"
    std::string url;     // model repository base + "/whisper.cpp/resolve/main/" + file
    std::string sha256;  // of the published file, lower-case hex
    std::string label;   // for people only
    uint64_t size = 0;   // the published file's exact length
};

struct InstalledModel {
    ModelSpec spec;
    std::filesystem::path path;
};

struct ModelChoice {
    ModelSpec spec;
    std::optional<std::filesystem::path> path;  // set when installed and intact
    std::optional<InstalledModel> fallback;     // "small", only when already installed
};

// Model id -> seconds a run took per second of speech heard.
using MeasuredSpeeds = std::map<std::string, double>;

using platform::HardwareInfo;
using platform::probe_hardware;

// The catalogue, built afresh (the test catalogue while one is set).
std::vector<ModelSpec> model_catalogue();

// Tests replace the catalogue with entries for their own model (id, sha256,
// label and size count; file and url follow the id); empty restores it.
void set_model_catalogue_for_tests(std::vector<ModelSpec> specs);

// The application data folder's "models"; its error when that cannot be resolved.
[[nodiscard]] common::Result<std::filesystem::path> models_dir();

// The entry whose id equals the text exactly.
std::optional<ModelSpec> find_model_spec(const std::string& id);

// "measured.json" of the folder; anything unreadable or malformed is the empty map.
MeasuredSpeeds read_measured(const std::filesystem::path& folder);
// The map as compact JSON, numbers in their shortest exact form.
std::string measured_text(const MeasuredSpeeds& speeds);

// SHA-256 of a file as 64 lower-case hex digits.
[[nodiscard]] common::Result<std::string> hash_model_file(const std::filesystem::path& path);

// The verification stamp a file of this status must carry.
std::string expected_stamp(const ModelSpec& spec, const std::filesystem::path& model_path);

// The model file when installed and intact (length, then stamp, else digest,
// which writes the stamp); none otherwise. Deletes nothing.
std::optional<std::filesystem::path> model_installed(const std::filesystem::path& folder, const ModelSpec& spec);

// Records that the model file in folder has the published digest (the caller
// just checked it), so later looks need not read it again. Answers its path.
std::filesystem::path stamp_model_verified(const std::filesystem::path& folder, const ModelSpec& spec);

// The page's id wins (unknown ids take the large model); else a measured
// factor above 1 picks "small"; else an Arm computer with 7.5 GiB or more the
// large model; else "small".
ModelChoice choose_model(const std::filesystem::path& folder, const std::optional<std::string>& model_id,
                         std::optional<double> large_factor, const HardwareInfo& hardware);
ModelChoice choose_model(const std::filesystem::path& folder, const std::optional<std::string>& model_id,
                         std::optional<double> large_factor);

// The measured factor of the large model in the folder, when there is one.
std::optional<double> measured_large_factor(const std::filesystem::path& folder);

// "whisper.cpp " and the speech library's version text (lossy UTF-8).
std::string whisper_version_text();

}  // namespace engine
