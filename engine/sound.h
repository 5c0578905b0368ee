#pragma once
// One sound track of a media file decoded to mono 32-bit float samples at a
// chosen rate, handed over packet by packet. Runs on the caller's thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace engine {

struct SoundOptions {
    std::optional<uint32_t> channel;  // only this channel; none = the mix-down to mono
    uint64_t track = 0;               // among the file's sound streams, from 0
    uint32_t rate = 16000;            // output samples per second
};

// Gets the samples decoded so far and must take them all (leave the list
// empty); `last` is true once, after the final flush. An error ends decoding.
using SampleSink = std::function<common::Result<void>(std::vector<float>& samples, bool last)>;

// Gets values within 0 .. 1, at most every 201 ms and only when the duration
// is known; the last call passes exactly 1.
using SoundProgress = std::function<void(double done)>;

// Decodes the whole track; gives the container's duration in seconds, 0 when
// it has none. "stopped" once `stop` is set (looked at before the first packet
// and after each one); samples already handed over stay with the caller.
[[nodiscard]] common::Result<double> decode_sound_track(const std::string& path, const SoundOptions& options,
                                                        const std::atomic<bool>& stop,
                                                        const SoundProgress& progress, const SampleSink& sink);

}  // namespace engine
