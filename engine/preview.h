#pragma once
// The preview maker: one clip into one MP4 file with H.264 (or HEVC) picture
// scaled to a size limit and stereo AAC sound mixed from the clip's sound
// tracks. Quick previews and re-encoded parts both come from here. Needs only
// FFmpeg started, not the engine status. Blocking: run it on a worker thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace engine {

enum class HwDecode { off = 0, on = 1, automatic = 2 };  // automatic: only for HEVC sources

struct PreviewSpec {
    std::vector<uint64_t> left;   // sound tracks (0 = the first) mixed into the left side; empty = track 0
    std::vector<uint64_t> right;  // empty = track 1 (track 0 when there is only one)
    std::optional<uint32_t> kbps; // target picture rate; none = the mode's default
    uint32_t max_height = 1080;   // 0 = no limit; not used in quick mode
    bool quick = false;           // width capped at 960, low bit rates
    bool hevc = false;
    bool software_only = false;
    bool keep_timecode = true;
    HwDecode hw_decode = HwDecode::automatic;
};

// The spec of quick previews and of re-encoded parts.
PreviewSpec quick_preview_spec();
PreviewSpec part_reencode_spec();

struct PreviewInfo {
    std::string source;  // display texts (invalid UTF-8 as U+FFFD)
    std::string output;
    std::string encoder;
    double duration = 0;  // of the input container; 0 when it gives none
    double seconds = 0;   // wall clock of the make
    double x_realtime = 0;
    uint64_t bytes = 0;   // 0 when the output's size cannot be read
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t kbps = 0;
    bool hw_decoded = false;
    bool gpu_path = false;
};

// Gets values within 0 .. 1 at most every 200 ms, and exactly 1 at the end.
using PreviewProgress = std::function<void(double done)>;

// The output name with its extension replaced by "part.mp4": where the file is
// written until it is complete.
std::string preview_temp_path(const std::string& output);

// Makes `output` from `input`. The stop flag is read before every packet; a
// stop deletes the unfinished file and fails with "stopped". After any other
// failure the unfinished file stays and the next attempt overwrites it.
[[nodiscard]] common::Result<PreviewInfo> make_preview_file(const std::string& input, const std::string& output,
                                                            const PreviewSpec& spec, const PreviewProgress& progress,
                                                            const std::atomic<bool>& stop);

}  // namespace engine
