#pragma once
// Compares a written proxy with its camera file: picture count (one apart is
// fine), frame rate, sound tracks with their channels, starting timecode.
// Blocking; needs only FFmpeg started.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace engine {

struct MediaFacts {
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t fps_num = 0;
    int32_t fps_den = 0;
    int64_t frames = 0;
    std::optional<std::string> timecode;
    double seconds = 0;            // 0 when the container gives none
    std::vector<uint32_t> audio;   // channels of each sound stream
    bool variable_rate = false;    // the average rate is not the stream's base rate (not in the JSON form)
    // Recordings joined end to end: how long the pictures a job read last on
    // the mended time line, pauses between recordings included (not in the JSON form).
    std::optional<double> joined_seconds;
};

// What a job read of a camera file's picture stream.
struct PicturesRead {
    int64_t count = 0;   // packets
    double seconds = 0;  // from the first picture's start to the last one's end, on the mended time line
};

struct ProxyCheck {
    bool ok = false;               // exactly when why is empty
    std::vector<std::string> why;  // one sentence per mismatch
    MediaFacts source;
    MediaFacts proxy;
};

// read: what a job read of the file's picture stream, if it did. Where the
// container counts none and its time stamps may jump (recordings joined end to
// end), its length says nothing of the pictures: they and their length are
// taken from read.
[[nodiscard]] common::Result<MediaFacts> probe_media_facts(const std::string& path,
                                                           std::optional<PicturesRead> read = std::nullopt);

// The mismatch sentences between two sets of facts.
ProxyCheck compare_media_facts(MediaFacts source, MediaFacts proxy);

// Probes both files (camera file first, with the pictures the job read of it)
// and compares them.
[[nodiscard]] common::Result<ProxyCheck> check_proxy(const std::string& source_path, const std::string& proxy_path,
                                                     std::optional<PicturesRead> source_read = std::nullopt);

nlohmann::json to_json(const MediaFacts& facts);
nlohmann::json to_json(const ProxyCheck& check);

}  // namespace engine
