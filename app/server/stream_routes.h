#pragma once
// The stream routes of playback clips: h/{key}/index.m3u8, init.mp4 and
// {i}.m4s. The playlist is written here from the clip's plan; the segments
// come from the clip's engine thread. Nothing is cached.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/server/playback.h"
#include "app/server/request.h"

namespace app {

std::string hls_playlist_text(const SegmentPlan& plan);

// The index of a media segment name ("7.m4s", "007.m4s", "+7.m4s").
std::optional<uint32_t> media_segment_index(std::string_view name);

// A whole answer: head (a text answer carries its body in it) and body,
// in the pieces the engine made, sent without joining them.
struct StreamAnswer {
    std::string head;
    engine::SegmentPieces body;
};

// Asks the clip's engine thread and waits for it without holding a thread;
// under HEAD the body is left out (the data are still made).
asio::awaitable<StreamAnswer> stream_route_answer(const StreamRoute& route, std::string_view method,
                                                  std::string_view cors);

}  // namespace app
