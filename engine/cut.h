#pragma once
// Parts of clips: the packets between an in and an out point copied into a
// new file without decoding (from the key frame at or before the in point),
// optionally re-encoded into a smaller MP4 by the preview maker, through an
// intermediate file "qf-part-{pid}.{16 hex}.mkv" in the temporary folder that
// only this job uses (".mov" or ".vob" where Matroska cannot hold the clip's
// streams, as DVDs' LPCM sound). Needs the engine. Blocking: run it on a
// worker thread; it has no stop and no progress.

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

[[nodiscard]] common::Result<void> cut_job(const CutRequest& request);

// The stream copy. The destination's ending picks the container. The part is
// written beside the destination under a name of its own and replaces it only
// when whole; after a failure nothing of the part remains.
[[nodiscard]] common::Result<void> copy_part(const std::string& clip, const std::string& destination,
                                             double in_point, double out_point);

}  // namespace engine
