/*
 * Turns a media file's sound into waveform peaks. peaks_job counts the channels of each sound
 * track, and peaks_plan turns those counts into decode requests. Each request decodes the whole
 * file once into absolute sample values, and bucket_peaks reduces those to a fixed count. qf_peaks
 * checks the path first, clamps the count with peak_count and formats the result with peaks_json.
 */
#include "engine/peaks.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "common/text.h"
#include "engine/ffmpeg.h"
#include "engine/media_io.h"

namespace engine {
namespace {

// Every request decodes at this rate, so the magnitude buffer grows by 4000 values per second of
// sound.
constexpr uint32_t kPeaksRate = 4000;
// Caps the requests, and so the number of decodes of the file and of lists in the answer.
constexpr size_t kMostRequests = 8;

}  // namespace

uint32_t peak_count(std::optional<uint32_t> n) {
    if (!n) return 1200;
    return std::clamp<uint32_t>(*n, 64, 8192);
}

std::vector<SoundOptions> peaks_plan(const std::vector<uint32_t>& channels_per_track) {
    std::vector<SoundOptions> plan;
    // A mono track, a track reporting zero channels, or several tracks all fall through to one
    // mixed request per track.
    if (channels_per_track.size() == 1 && channels_per_track[0] > 1) {
        for (uint32_t c = 0; c < std::min<uint32_t>(channels_per_track[0], kMostRequests); ++c) {
            plan.push_back(SoundOptions{c, 0, kPeaksRate});
        }
        return plan;
    }
    for (uint64_t t = 0; t < std::min(channels_per_track.size(), kMostRequests); ++t) {
        plan.push_back(SoundOptions{std::nullopt, t, kPeaksRate});
    }
    return plan;
}

std::vector<float> bucket_peaks(std::span<const float> magnitudes, uint32_t t) {
    std::vector<float> peaks(t, 0.0f);
    const uint64_t g = magnitudes.size();
    if (g == 0) return peaks;
    for (uint64_t f = 0; f < t; ++f) {
        const uint64_t start = f * g / t;
        // Slice f covers f*g/t up to (f+1)*g/t: with g = 10, t = 4 that is 0..2, 2..5, 5..7,
        // 7..10. An empty slice is widened to one sample, so with g = 2, t = 4 slices 0 and 1 read
        // sample 0 and slices 2 and 3 read sample 1.
        const uint64_t end = std::min(std::max(start + 1, (f + 1) * g / t), g);
        float peak = 0.0f;
        for (uint64_t i = start; i < end; ++i) {
            float m = magnitudes[i];
            if (m > peak) peak = m;  // NaN never compares greater
        }
        // Overshoot above full scale still reads as 1.
        peaks[f] = std::min(peak, 1.0f);
    }
    return peaks;
}

std::string peaks_json(const std::vector<std::vector<float>>& channels) {
    std::string text = "[";
    for (size_t c = 0; c < channels.size(); ++c) {
        if (c) text += ',';
        text += '[';
        for (size_t i = 0; i < channels[c].size(); ++i) {
            if (i) text += ',';
            // JSON has no form for NaN or infinity, so such values go out as null.
            float v = channels[c][i];
            // fmt's default float form is the shortest that reads back the same.
            text += std::isfinite(v) ? fmt::format("{}", v) : "null";
        }
        text += ']';
    }
    text += ']';
    return text;
}

common::Result<std::vector<std::vector<float>>> peaks_job(const std::string& path, uint32_t t) {
    ensure_ffmpeg_started();
    std::vector<uint32_t> channels_per_track;
    {
        // Opened only to count channels, and closed at the end of this block before any decoding.
        auto input = open_media_input(path);
        if (!input) return common::fail(common::lossy_utf8(path), input.error());
        AVFormatContext* format = input->get();
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVCodecParameters* par = format->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
                channels_per_track.push_back(uint32_t(std::max(par->ch_layout.nb_channels, 0)));
            }
        }
    }
    if (channels_per_track.empty()) return common::fail("this file has no sound");

    std::vector<std::vector<float>> channels;
    // Never set, so decoding is never cancelled; the progress callback is ignored too.
    const std::atomic<bool> never_stop{false};
    for (const SoundOptions& request : peaks_plan(channels_per_track)) {
        std::vector<float> magnitudes;
        TRY(decode_sound_track(
            path, request, never_stop, [](double) {},
            [&magnitudes](std::vector<float>& samples, bool) -> common::Result<void> {
                for (float s : samples) magnitudes.push_back(std::fabs(s));
                samples.clear();
                return {};
            }));
        channels.push_back(bucket_peaks(magnitudes, t));
    }
    return channels;
}

common::Result<std::string> qf_peaks(const std::string& path, std::optional<uint32_t> n) {
    std::error_code error;
    // The error_code overload reports a missing or unreadable path as false instead of throwing.
    if (!std::filesystem::is_regular_file(path, error)) return common::fail("that clip isn't where it was");
    auto channels = TRY(peaks_job(path, peak_count(n)));
    return peaks_json(channels);
}

}  // namespace engine
