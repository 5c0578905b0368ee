#pragma once
// Clips opened for playback. qf_play_open starts one engine thread per clip,
// which alone owns the clip's Remuxer and answers EngineRequests one at a
// time; the 16 most recent clips are reachable by key through
// playback_clips. Thread-safe.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/commands.h"
#include "app/server/engine_channel.h"
#include "common/result.h"
#include "engine/playback/remux.h"

namespace app {

// The playlist's numbers.
struct SegmentPlan {
    double segment_s = 2.0;
    uint32_t segments = 1;
    double duration_s = 0;  // of the stream, from its presentation zero to its last sample's end
    // The segments that hold samples and where each starts; none given:
    // every segment below `segments`, each segment_s long.
    std::vector<engine::ListedSegment> listed;
};

using Bytes = std::vector<uint8_t>;

struct PlaylistRequest {
    // The error: the file can no longer be read as it was listed.
    OneShotSender<common::Result<SegmentPlan>> reply;
};
struct InitSegmentRequest {
    OneShotSender<Bytes> reply;
};
struct MediaSegmentRequest {
    uint32_t index = 0;
    OneShotSender<common::Result<engine::SegmentPieces>> reply;
};
using EngineRequest = std::variant<PlaylistRequest, InitSegmentRequest, MediaSegmentRequest>;
using RequestSender = QueueSender<EngineRequest>;

inline constexpr size_t max_playback_clips = 16;

struct PlaybackClip {
    std::string key;
    RequestSender sender;
};

// A clone of the clip's request sender, when the key is among the open clips.
std::optional<RequestSender> find_playback_clip(std::string_view key);

// The keys of the open clips, oldest first.
std::vector<std::string> playback_clip_keys();

// The playlist's numbers; the "info" that qf_play_open answers tells the same.
SegmentPlan segment_plan(const engine::Remuxer& remuxer);

// The "info" object that qf_play_open answers.
nlohmann::json probe_record(const engine::Remuxer& remuxer);

// Opens a clip and calls done once, from another thread, with the answer or
// the error text for the page.
void qf_play_open(const std::string& path, const std::optional<std::string>& audio,
                  const std::optional<std::string>& mix,
                  std::function<void(common::Result<nlohmann::json>)> done);

void play_open_command(const CommandArgs& args, Responder respond);

}  // namespace app
