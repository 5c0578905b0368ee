#pragma once
// Speech regions of a decoded sound track (16 kHz mono): levels per 20 ms
// frame, a noise floor, a speech decision per half second, regions with half
// a second of margin, and the speech-only sound the recogniser hears. Pure
// computation; any thread.

#include <optional>
#include <span>
#include <vector>

namespace engine {

inline constexpr int speech_rate = 16000;

// One piece of the speech-only sound, in seconds.
struct SpeechSpan {
    double joined_start = 0;  // where it begins in the speech-only sound
    double source_start = 0;  // where it came from in the track
    double length = 0;
};

struct SpeechSound {
    std::vector<float> samples;  // 16 kHz: the regions, 0.4 s of silence between them
    std::vector<SpeechSpan> spans;
    double heard_secs = 0;
};

// None when the track is "silent": shorter than half a second or under 3 s of speech.
std::optional<SpeechSound> find_speech_regions(std::span<const float> samples);

// A time of the speech-only sound (seconds) as a time of the track.
double map_to_track(const std::vector<SpeechSpan>& spans, double t);

}  // namespace engine
