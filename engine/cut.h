#pragma once
// Parts of clips: the packets between an in and an out point copied into a
// new file without decoding (from the key frame at or before the in point),
// optionally re-encoded into a smaller MP4 by the preview maker. Needs the
// engine. Blocking: run it on a worker thread; it has no stop and no progress.

#include <string>

#include "common/result.h"

namespace engine {

struct CutRequest {
    std::string clip;         // the camera file
    std::string destination;  // where the user chose to save the part
    double in_point = 0;      // seconds from the clip's start
    double out_point = 0;
    bool compress = false;    // re-encode into a smaller MP4
};

// The intermediate file of a re-encode, in the system's temporary folder,
// named by the process id.
std::string cut_intermediate_path();

[[nodiscard]] common::Result<void> cut_job(const CutRequest& request);

// The stream copy. The destination's ending picks the container. After a
// failure the destination may stay behind, empty or unfinished.
[[nodiscard]] common::Result<void> copy_part(const std::string& clip, const std::string& destination,
                                             double in_point, double out_point);

}  // namespace engine
