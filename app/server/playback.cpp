#include "app/server/playback.h"

#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/server/file_routes.h"
#include "app/server/media_base.h"
#include "app/server/random_key.h"
#include "common/text.h"
#include "engine/fd_io.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace app {
namespace {

using ProbeReply = common::Result<nlohmann::json>;

std::mutex clips_mutex;
std::deque<PlaybackClip> playback_clips;  // oldest first; guarded by clips_mutex

void add_playback_clip(std::string key, RequestSender sender) {
    std::deque<PlaybackClip> dropped;  // released after the lock
    std::lock_guard lock(clips_mutex);
    playback_clips.push_back({std::move(key), std::move(sender)});
    while (playback_clips.size() > max_playback_clips) {
        dropped.push_back(std::move(playback_clips.front()));
        playback_clips.pop_front();
    }
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(common::lossy_utf8(*text)) : nlohmann::json(nullptr);
}

// The text of the exception in flight.
std::string exception_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

// The file was cut short since it was opened: what was listed is no longer there.
std::optional<std::string> cut_short(const engine::Remuxer& remuxer) {
    const AVFormatContext* ctx = remuxer.input.get();
    struct stat status {};
    if (!ctx || !ctx->pb || ::fstat(engine::fd_io_descriptor(ctx->pb->opaque), &status) != 0) return std::nullopt;
    if (int64_t(status.st_size) < remuxer.input.bytes) return "reading the file: the file got shorter while it was read";
    return std::nullopt;
}

// An exception while answering fails this request only: a segment answers
// its text, and any other request's reply closes ("the engine stopped").
void answer_request(engine::Remuxer& remuxer, EngineRequest& request) {
    try {
        if (auto* playlist = std::get_if<PlaylistRequest>(&request)) {
            if (auto cause = cut_short(remuxer)) return playlist->reply.send(common::fail(*cause));
            playlist->reply.send(segment_plan(remuxer));
        } else if (auto* init = std::get_if<InitSegmentRequest>(&request)) {
            init->reply.send(remuxer.init_segment);
        } else if (auto* media = std::get_if<MediaSegmentRequest>(&request)) {
            common::Result<engine::SegmentPieces> segment = engine::SegmentPieces{};
            try {
                segment = engine::make_media_segment_pieces(remuxer, media->index);
            } catch (...) {
                segment = common::fail(exception_text());
            }
            media->reply.send(std::move(segment));
        }
    } catch (...) {
        // The reply closes with the request.
    }
}

// Nothing once every sender is gone, or when the channel's lock fails.
std::optional<EngineRequest> next_request(QueueReceiver<EngineRequest>& requests) {
    try {
        return requests.receive();
    } catch (...) {
        return std::nullopt;
    }
}

// The clip's engine thread: set-up, one probe reply, then requests until the
// last sender is gone. Nothing thrown here leaves the thread.
void run_playback_engine(QueueReceiver<EngineRequest> requests, std::string path, std::optional<std::string> mix,
                         OneShotSender<ProbeReply> probe, engine::AudioMode audio) {
    std::optional<engine::Remuxer> remuxer;
    try {
        engine::RemuxSettings settings;
        settings.audio = audio;
        settings.mix = engine::mix_mode_from_text(mix);
        auto opened = engine::open_remuxer(path, settings);
        if (!opened) {
            probe.send(std::unexpected(std::move(opened).error()));
            return;
        }
        remuxer.emplace(std::move(*opened));
        probe.send(probe_record(*remuxer));
    } catch (...) {
        probe.send(common::fail(exception_text()));
        return;
    }
    while (auto request = next_request(requests)) answer_request(*remuxer, *request);
}

}  // namespace

std::optional<RequestSender> find_playback_clip(std::string_view key) {
    std::lock_guard lock(clips_mutex);
    for (const PlaybackClip& clip : playback_clips)
        if (clip.key == key) return clip.sender;
    return std::nullopt;
}

std::vector<std::string> playback_clip_keys() {
    std::lock_guard lock(clips_mutex);
    std::vector<std::string> keys;
    for (const PlaybackClip& clip : playback_clips) keys.push_back(clip.key);
    return keys;
}

SegmentPlan segment_plan(const engine::Remuxer& r) {
    return SegmentPlan{r.segment_s, r.segments, r.end_s - r.start_s, engine::listed_segments(r)};
}

nlohmann::json probe_record(const engine::Remuxer& r) {
    nlohmann::json video = nullptr;
    if (r.video) {
        const engine::VideoInfo& v = *r.video;
        video = {{"codec", v.codec}, {"profile", v.profile}, {"width", v.width}, {"height", v.height},
                 {"rate", v.rate}, {"fps", v.fps}, {"pix_fmt", v.pix_fmt}, {"gop_frames", v.gop_frames}};
    }
    nlohmann::json audio = nlohmann::json::array();
    for (const engine::SoundTrackInfo& s : r.sound) {
        audio.push_back({{"index", s.index}, {"name", text_or_null(s.name)}, {"codec", s.codec},
                         {"channels", s.channels}, {"sample_rate", s.sample_rate}, {"bits", s.bits},
                         {"carried_as", s.carried_as}});
    }
    // The stream's length as the playlist gives it, from its presentation
    // zero to the end of its last sample (joins mended, zeros after the end
    // left out), rather than the container's estimate.
    const SegmentPlan plan = segment_plan(r);
    // What of the file does not play, said where the page shows the clip.
    nlohmann::json note = nullptr;
    if (r.index && r.index->streams_change) {
        note = "the file goes on in streams of other PIDs (as where another device's recording was joined): "
               "only the part before them plays";
    } else if (r.index && r.index->sound_changes) {
        note = "the sound goes on in a stream of another PID (as where another device's recording was joined): "
               "it plays only up to there";
    }
    return {{"path", r.display_path}, {"container", r.container}, {"duration_s", plan.duration_s},
            {"video", video}, {"audio", audio}, {"timecode", text_or_null(r.timecode)},
            {"fmp4", r.fmp4}, {"mime", r.mime}, {"segment_s", r.segment_s},
            {"segments", plan.segments}, {"first_frame_s", r.first_frame_s}, {"note", note}};
}

void qf_play_open(const std::string& path, const std::optional<std::string>& audio,
                  const std::optional<std::string>& mix, std::function<void(common::Result<nlohmann::json>)> done) {
    if (path.empty()) {
        done(nlohmann::json{{"engine", true}});
        return;
    }
    if (!is_regular_file(path)) {
        done(common::fail("that file isn't there"));
        return;
    }
    auto [sender, receiver] = queue_channel<EngineRequest>();
    auto [probe_sender, probe_receiver] = one_shot_channel<ProbeReply>();
    try {
        std::thread(run_playback_engine, std::move(receiver), path, mix, std::move(probe_sender),
                    engine::audio_mode_from_text(audio))
            .detach();
    } catch (const std::system_error&) {
        done(common::fail("the engine stopped"));
        return;
    }
    // Runs on the engine thread when it sends the probe (or here, if it already has).
    std::move(probe_receiver).on_ready([sender = std::move(sender), done = std::move(done)](
                                           std::optional<ProbeReply> probe) mutable {
        if (!probe) return done(common::fail("the engine stopped"));
        if (!*probe) return done(std::unexpected(std::move(*probe).error()));
        std::string key = new_random_key();
        add_playback_clip(key, std::move(sender));
        std::string base = media_base();
        std::string url = base.empty() ? "" : base + "h/" + key + "/index.m3u8";
        done(nlohmann::json{{"engine", true}, {"key", key}, {"url", url}, {"info", std::move(**probe)}});
    });
}

void play_open_command(const CommandArgs& args, Responder respond) {
    qf_play_open(args.text("path"), args.opt_text("audio"), args.opt_text("mix"),
                 [respond = std::move(respond)](common::Result<nlohmann::json> answer) {
                     if (!answer) return respond(std::unexpected(std::move(answer).error()));
                     respond(Reply::json(*answer));
                 });
}

}  // namespace app
