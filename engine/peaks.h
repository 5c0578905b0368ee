#pragma once
// Waveform peaks: for each channel (or sound track) of a media file, a fixed
// number of peak magnitudes between 0 and 1. Needs only FFmpeg started, not
// the engine status. Blocking: run it on a worker thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/sound.h"

namespace engine {

// 1200 without a count, else the count held within 64 .. 8192.
uint32_t peak_count(std::optional<uint32_t> n);

// One stereo-or-wider track: one request per channel; otherwise one mixed
// request per track; at most 8, all at 4000 Hz.
std::vector<SoundOptions> peaks_plan(const std::vector<uint32_t>& channels_per_track);

// The largest magnitude of each of t equal slices (every slice holds at least
// one sample); all zeros when there are no samples.
std::vector<float> bucket_peaks(std::span<const float> magnitudes, uint32_t t);

// "[[...],[...]]" with each float in its shortest round-trip form.
std::string peaks_json(const std::vector<std::vector<float>>& channels);

// The decode of every request of the plan, bucketed.
[[nodiscard]] common::Result<std::vector<std::vector<float>>> peaks_job(const std::string& path, uint32_t t);

// The page command: arguments "path" and "n"; answers the JSON text.
[[nodiscard]] common::Result<std::string> qf_peaks(const std::string& path, std::optional<uint32_t> n);

}  // namespace engine
