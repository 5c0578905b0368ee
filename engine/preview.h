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
#include "engine/job_file.h"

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

// Makes `output` from `input`. The file is written under a name of its own
// beside the output ("{stem}.{16 hex}.part.mp4", created exclusively) and
// renamed to `output` only when complete: over an older file with replace;
// with no_replace a non-empty file that another job put there first stays,
// and the make counts as done. The stop flag is read before every packet; a stop fails with
// "stopped". Every failure removes the unfinished file.
//
// The tracks keep their places: times count from the earliest start of the
// streams used, so a picture that begins after the sound begins after it in
// the preview too; the sound lasts as long as the picture at least.
[[nodiscard]] common::Result<PreviewInfo> make_preview_file(const std::string& input, const std::string& output,
                                                            const PreviewSpec& spec, const PreviewProgress& progress,
                                                            const std::atomic<bool>& stop,
                                                            JobFile::Publish publish = JobFile::Publish::replace);

}  // namespace engine
