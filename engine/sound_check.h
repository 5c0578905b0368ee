#pragma once
// How much of a recording's sound is speech: the sound converted to 16 kHz
// mono 16-bit PCM in a work file, 20 ms frame levels after a high-pass and a
// smoothing filter, half-second windows that vary like speech above the noise
// floor, joined into runs. Blocking: it holds the calling thread until done.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace engine {

// Hands the samples of a WAVE file's first "data" chunk (cut to the bytes that
// are there), as signed 16-bit little-endian, to `take` a piece at a time,
// so that hours of sound never sit in memory; a file shorter than 20 bytes or
// without such a chunk has none. The error is the system's text.
[[nodiscard]] common::Result<void> read_wave_samples(const std::filesystem::path& path,
                                                     const std::function<void(std::span<const int16_t>)>& take);

// One level in dB per whole 320-sample frame, measured as the samples come:
// the filters run on across frames and pieces, and a short tail is left out.
class FrameMeter {
public:
    void add(std::span<const int16_t> samples);
    const std::vector<double>& levels() const { return m_levels; }
    uint64_t samples() const { return m_samples; }

private:
    std::vector<double> m_levels;
    uint64_t m_samples = 0;
    double m_previous = 0, m_high = 0, m_smooth = 0;
    double m_energy = 0;  // of the frame being filled
    size_t m_in_frame = 0;
};

std::vector<double> frame_levels(std::span<const int16_t> samples);

struct SpeechSummary {
    double secs = 0;
    double speech = 0;
    double share = 0;
    double longest = 0;
    uint64_t runs = 0;
    double close_db = 0;
    double floor_db = 0;
};

// The summary of frame levels measured over `samples` samples.
SpeechSummary summarize_levels(const std::vector<double>& levels, uint64_t samples);
SpeechSummary summarize_speech(std::span<const int16_t> samples);

// Runs of speech windows, a run ending at the 4th non-speech window in a row;
// each run's length in windows from its first to its last speech window.
std::vector<uint64_t> speech_runs(const std::vector<bool>& speech_windows);

// The converter's arguments for the work file ("-m" only for a channel above 0).
std::vector<std::string> work_file_args(const std::string& media, const std::string& wav,
                                        std::optional<uint32_t> channel);

// The page command: arguments "path", "channel", "encode"; answers JSON text.
[[nodiscard]] common::Result<std::string> qf_sound(const std::string& path, std::optional<uint32_t> channel,
                                                   std::optional<bool> encode);

}  // namespace engine
