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
};

struct ProxyCheck {
    bool ok = false;               // exactly when why is empty
    std::vector<std::string> why;  // one sentence per mismatch
    MediaFacts source;
    MediaFacts proxy;
};

[[nodiscard]] common::Result<MediaFacts> probe_media_facts(const std::string& path);

// The mismatch sentences between two sets of facts.
ProxyCheck compare_media_facts(MediaFacts source, MediaFacts proxy);

// Probes both files (camera file first) and compares them.
[[nodiscard]] common::Result<ProxyCheck> check_proxy(const std::string& source_path, const std::string& proxy_path);

nlohmann::json to_json(const MediaFacts& facts);
nlohmann::json to_json(const ProxyCheck& check);

}  // namespace engine
