/*
 * Finds where a 16 kHz track holds speech and joins those parts into one shorter sound. Frame
 * levels in decibels give a noise floor from their quiet end, each half-second window is judged
 * speech by loudness and variation, and speech windows become regions bridged across short pauses
 * and widened by half a second. The joined sound keeps one span per piece, which map_to_track uses
 * to turn its times back into times of the track.
 */
#include "engine/transcription/speech.h"

#include <algorithm>
#include <cmath>

namespace engine {
namespace {

constexpr size_t frame_samples = 320;  // 20 ms
constexpr size_t window_frames = 25;   // half a second
constexpr size_t gap_samples = 6400;   // 0.4 s of silence between pieces

// Filter state carries from frame to frame, and a trailing partial frame gets no level. Each level
// is 10·log10 of the mean filtered power; the 1e-10 keeps pure silence at a finite −100 dB.
std::vector<double> frame_levels(std::span<const float> samples) {
    std::vector<double> levels;
    levels.reserve(samples.size() / frame_samples);
    // A high-pass then a low-pass: keeps the voice band, drops hum and hiss.
    float hp = 0, lp = 0, previous = 0;
    for (size_t start = 0; start + frame_samples <= samples.size(); start += frame_samples) {
        double energy = 0;
        for (size_t i = start; i < start + frame_samples; ++i) {
            float x = std::clamp(samples[i], -1.0f, 1.0f);
            float q = static_cast<float>(std::round(static_cast<double>(x) * 32767.0)) * (1.0f / 32768.0f);
            hp = (hp + q - previous) * 0.91f;
            lp = lp + (hp - lp) * 0.55f;
            energy += static_cast<double>(lp) * static_cast<double>(lp);
            previous = q;
        }
        levels.push_back(10.0 * std::log10(energy / static_cast<double>(frame_samples) + 1e-10));
    }
    return levels;
}

struct Region {
    size_t first = 0, last = 0;  // windows
};

}  // namespace

std::optional<SpeechSound> find_speech_regions(std::span<const float> samples) {
    std::vector<double> levels = frame_levels(samples);
    // Under 8000 samples there is not one whole window.
    if (samples.size() < window_frames * frame_samples) return std::nullopt;

    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    // Index samples/3200 is a tenth of the frame count, so the floor is about the 10th percentile
    // of levels: a 10 s track has 500 frames and takes the 51st quietest.
    double floor = sorted[std::min(samples.size() / 3200, sorted.size() - 1)];
    double threshold = floor + 3.0;

    size_t windows = samples.size() / (window_frames * frame_samples);
    std::vector<bool> speech(windows, false);
    size_t speech_windows = 0;
    for (size_t v = 0; v < windows; ++v) {
        const double* level = levels.data() + v * window_frames;
        double mean = 0;
        int loud = 0;
        for (size_t k = 0; k < window_frames; ++k) {
            mean += level[k];
            if (level[k] > threshold) ++loud;
        }
        mean /= window_frames;
        double variance = 0;
        for (size_t k = 0; k < window_frames; ++k) variance += (level[k] - mean) * (level[k] - mean);
        // Speech varies within half a second; a steady tone or hum does not.
        speech[v] = std::sqrt(variance / window_frames) >= 2.0 && loud >= 8;
        if (speech[v]) ++speech_windows;
    }
    // Fewer than six speech windows, that is under 3 s, make the track silent.
    if (static_cast<double>(speech_windows) * 0.5 < 3.0) return std::nullopt;

    std::vector<Region> regions;
    std::optional<Region> open;
    int quiet = 0;
    for (size_t v = 0; v < windows; ++v) {
        if (speech[v]) {
            if (!open) open = Region{v, v};
            open->last = v;
            quiet = 0;
        } else if (open && ++quiet == 4) {
            regions.push_back(*open);
            open.reset();
            quiet = 0;
        }
    }
    if (open) regions.push_back(*open);

    double track_secs = static_cast<double>(levels.size()) * 0.02;
    SpeechSound sound;
    for (size_t r = 0; r < regions.size(); ++r) {
        // Example: windows 4 to 9 give 1.5 s to 5.5 s, samples 24000 to 88000, a 4 s span. The end
        // is clamped to the whole frames measured.
        double start = std::max(0.0, static_cast<double>(regions[r].first) * 0.5 - 0.5);
        double end = std::min(track_secs, static_cast<double>(regions[r].last + 1) * 0.5 + 0.5);
        size_t a = std::min(static_cast<size_t>(std::floor(start * speech_rate)), samples.size());
        size_t b = std::min(static_cast<size_t>(std::floor(end * speech_rate)), samples.size());
        b = std::max(a, b);
        if (r > 0) sound.samples.insert(sound.samples.end(), gap_samples, 0.0f);
        sound.spans.push_back({static_cast<double>(sound.samples.size()) / speech_rate, start,
                               static_cast<double>(b - a) / speech_rate});
        sound.samples.insert(sound.samples.end(), samples.begin() + a, samples.begin() + b);
    }
    sound.heard_secs = static_cast<double>(sound.samples.size()) / speech_rate;
    return sound;
}

double map_to_track(const std::vector<SpeechSpan>& spans, double t) {
    if (spans.empty()) return t;
    // Spans are appended in joined order, so the last one starting at or before t holds it. A time
    // before the first span maps to that span's start.
    const SpeechSpan* found = nullptr;
    for (const SpeechSpan& span : spans)
        if (span.joined_start <= t) found = &span;
    if (!found) return spans.front().source_start;
    // Times in the silence after a span map to that span's end. Example: a span joined at 4.4 s,
    // taken from 12.0 s and lasting 3 s, maps t = 8.0 to 15.0.
    return found->source_start + std::max(0.0, std::min(t - found->joined_start, found->length));
}

}  // namespace engine
