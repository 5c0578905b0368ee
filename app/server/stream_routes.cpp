/*
 * Answers a playback clip's h/{key}/… routes by sending a request over a one-shot reply channel to
 * the clip's engine thread and resuming the coroutine once the reply comes. stream_route_answer
 * looks the clip up by key and picks the request from the last path piece. It then builds a head
 * and a body of pieces. hls_playlist_text writes the VOD playlist from the clip's segment plan,
 * and media_segment_index reads segment names. An engine that is gone gives 500 "the engine
 * stopped"; a failed result gives 500 with its error text.
 */
#include "app/server/stream_routes.h"

#include <algorithm>
#include <asio.hpp>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <utility>
#include <vector>

#include "app/server/answers.h"

namespace app {
namespace {

// Resumes the coroutine on its own executor once the engine thread replies
// (or its reply channel closes: nothing).
template <class T>
asio::awaitable<std::optional<T>> await_reply(OneShotReceiver<T> receiver) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
        [&receiver](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            // The callback may run on the thread that replies; posting the handler to its
            // associated executor makes the coroutine resume there instead.
            std::move(receiver).on_ready(
                [handler = std::move(handler), executor](std::optional<T> value) mutable {
                    asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
                        std::move(handler)(std::move(value));
                    });
                });
        },
        asio::use_awaitable);
}

// A text answer carries its body in the head, so the pieces stay empty.
StreamAnswer text(std::string_view status, std::string_view body, std::string_view cors) {
    return {text_answer(status, body, cors), {}};
}

StreamAnswer engine_stopped(std::string_view cors) {
    return text("500 Internal Server Error", "the engine stopped", cors);
}

// Sends the request made with a fresh reply channel; nothing when the engine is gone.
template <class T, class Make>
asio::awaitable<std::optional<T>> ask(const RequestSender& sender, Make make) {
    auto [reply, receiver] = one_shot_channel<T>();
    // When the send fails, the receiver is dropped unawaited and the caller answers that the
    // engine stopped.
    if (!sender.send(make(std::move(reply)))) co_return std::nullopt;
    co_return co_await await_reply(std::move(receiver));
}

}  // namespace

std::string hls_playlist_text(const SegmentPlan& plan) {
    std::vector<engine::ListedSegment> listed = plan.listed;
    if (listed.empty())
        for (uint32_t i = 0; i < plan.segments; ++i) listed.push_back({i, double(i) * plan.segment_s});
    std::vector<std::pair<uint32_t, std::string>> segments;  // index and EXTINF as written
    double target = std::ceil(plan.segment_s);
    for (size_t k = 0; k < listed.size(); ++k) {
        // Each lasts until the next listed one; the last until the stream's end.
        double duration = (k + 1 < listed.size() ? listed[k + 1].start : plan.duration_s) - listed[k].start;
        // The negated test also catches NaN; a last segment shorter than 0.04 s or of no number is
        // written as 0.04.
        if (k + 1 == listed.size() && !(duration >= 0.04)) duration = 0.04;
        // RFC 8216: every EXTINF as written, rounded to whole seconds, is at most the target.
        std::string written = fmt::format("{:.3f}", duration);
        double as_written = 0;
        // The target follows the printed text, not the double: 4.4996 prints as "4.500", which
        // rounds to 5, while the double would round to 4.
        std::from_chars(written.data(), written.data() + written.size(), as_written);  // not the locale's
        target = std::max(target, std::round(as_written));
        segments.emplace_back(listed[k].index, std::move(written));
    }
    // A target of zero or below is written as 0; only a positive value is cast.
    uint64_t target_whole = target > 0 ? uint64_t(target) : 0;
    std::string text = fmt::format(
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n"
        "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4\"\n",
        target_whole);
    // Segment URIs are "{index}.m4s" relative to the playlist, the form media_segment_index reads
    // back.
    for (const auto& [i, duration] : segments) text += fmt::format("#EXTINF:{},\n{}.m4s\n", duration, i);
    text += "#EXT-X-ENDLIST\n";
    return text;
}

std::optional<uint32_t> media_segment_index(std::string_view name) {
    constexpr std::string_view suffix = ".m4s";
    if (!name.ends_with(suffix)) return std::nullopt;
    // "7.m4s" gives 7; ".m4s" leaves no digits and fails, and "4294967296.m4s" is past uint32_t
    // and fails.
    auto value = parse_decimal_u64(name.substr(0, name.size() - suffix.size()));
    if (!value || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return uint32_t(*value);
}

asio::awaitable<StreamAnswer> stream_route_answer(const StreamRoute& route, std::string_view method,
                                                  std::string_view cors) {
    // The clip is looked up afresh on each request, so a clip closed meanwhile answers 404.
    std::optional<RequestSender> sender = find_playback_clip(route.key);
    if (!sender) co_return text("404 Not Found", "that clip is no longer open", cors);

    engine::SegmentPieces body;
    std::string_view type;
    if (route.name == "index.m3u8") {
        // The outer optional is empty when the engine is gone; the inner Result carries the plan's
        // own failure.
        auto plan = co_await ask<common::Result<SegmentPlan>>(
            *sender, [](auto reply) { return PlaylistRequest{std::move(reply)}; });
        if (!plan) co_return engine_stopped(cors);
        if (!*plan) co_return text("500 Internal Server Error", plan->error(), cors);
        std::string text = hls_playlist_text(**plan);
        // The playlist goes out as a single piece.
        body.emplace_back(text.begin(), text.end());
        type = "application/vnd.apple.mpegurl";
    } else if (route.name == "init.mp4") {
        auto bytes = co_await ask<Bytes>(*sender, [](auto reply) { return InitSegmentRequest{std::move(reply)}; });
        if (!bytes) co_return engine_stopped(cors);
        body.push_back(std::move(*bytes));
        type = "video/mp4";
    } else if (auto index = media_segment_index(route.name)) {
        auto pieces = co_await ask<common::Result<engine::SegmentPieces>>(
            *sender, [i = *index](auto reply) { return MediaSegmentRequest{i, std::move(reply)}; });
        if (!pieces) co_return engine_stopped(cors);
        if (!*pieces) co_return text("500 Internal Server Error", pieces->error(), cors);
        body = std::move(**pieces);
        type = "video/iso.segment";
    } else {
        co_return text("404 Not Found", "no such part", cors);
    }
    uint64_t length = 0;
    // The length is summed before HEAD drops the body, so a HEAD answer gives the same
    // Content-Length as a GET.
    for (const Bytes& piece : body) length += piece.size();
    StreamAnswer answer{stream_head(type, length, cors), {}};
    if (method != "HEAD") answer.body = std::move(body);
    co_return answer;
}

}  // namespace app
