// Places to start reading in a stream without an index of every key frame
// (a transport stream surveyed, not read whole): the file's own stamps, read
// after a seek by bytes, with the joins of recordings mended by position.
#include <algorithm>
#include <limits>

#include "engine/playback/remux_internal.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace engine {
namespace {

// A place this close before the target is near enough: the read from it
// passes over at most this much of the stream before the window.
constexpr double close_s = 1.0;
constexpr int64_t close_bytes = int64_t(256) << 10;  // one read of the input's buffer
constexpr int most_probes = 12;
constexpr size_t most_places = 200'000;

int64_t file_end(const Remuxer& r) { return r.input.data_end >= 0 ? r.input.data_end : r.input.bytes; }

}  // namespace

int place_stream(const Remuxer& r) {
    if (r.has_picture) return r.picture_stream;
    const std::map<int, const TrackPlan*> sources = sound_sources(r);
    return sources.empty() ? -1 : sources.begin()->first;
}

common::Result<std::optional<ProbedPacket>> probe_place_stream(Remuxer& r, int64_t from, int64_t most_bytes) {
    const int stream = place_stream(r);
    AVFormatContext* ctx = r.input.get();
    if (stream < 0 || size_t(stream) >= ctx->nb_streams) return std::nullopt;
    TRY(check_ffmpeg_code(av_seek_frame(ctx, -1, from, AVSEEK_FLAG_BYTE), "seeking"));
    const AVRational tb = ctx->streams[stream]->time_base;
    const bool picture = r.has_picture && stream == r.picture_stream;
    PacketPtr packet(av_packet_alloc());
    if (!packet) return common::fail("reading the file", ffmpeg_error_text(AVERROR(ENOMEM)));
    for (;;) {
        if (!TRY(read_av_packet(r.input, packet.get()))) return std::nullopt;
        const AVPacket* p = packet.get();
        if (p->stream_index == stream && p->pos >= from) {
            // Decode times, as the segments' cuts take them.
            int64_t ticks = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
            if (picture && !r.own_dts && p->pts != AV_NOPTS_VALUE) ticks = p->pts - r.reorder;
            ProbedPacket found{p->pos, double(ticks) * tb_value(tb.num, tb.den)};
            av_packet_unref(packet.get());
            return found;
        }
        av_packet_unref(packet.get());
        if (avio_tell(ctx->pb) - from > most_bytes) return std::nullopt;
    }
}

void add_place(ClipIndex& index, ClipPlace place) {
    std::vector<ClipPlace>& places = index.places;
    if (places.size() >= most_places) return;
    auto at = std::partition_point(places.begin(), places.end(), [&](const ClipPlace& p) { return p.pos < place.pos; });
    if (at != places.end() && at->pos == place.pos) return;
    // A place out of order with its neighbours (stamps that break where no
    // join is known) would mislead every later search: it is not kept.
    if (at != places.end() && at->time < place.time) return;
    if (at != places.begin() && std::prev(at)->time > place.time) return;
    places.insert(at, place);
}

common::Result<std::optional<int64_t>> place_before(Remuxer& r, double target) {
    ClipIndex& index = *r.index;
    const int stream = place_stream(r);
    const std::vector<ClipPlace>& places = index.places;
    auto after = std::partition_point(places.begin(), places.end(), [&](const ClipPlace& p) { return p.time <= target; });
    if (after == places.begin()) return std::nullopt;
    ClipPlace lo = *std::prev(after);
    ClipPlace hi = after != places.end() ? *after : ClipPlace{file_end(r), std::max(r.end_s, target)};
    for (int probes = 0; probes < most_probes; ++probes) {
        if (target - lo.time <= close_s || hi.pos - lo.pos <= close_bytes) break;
        // Where the stamps say, within the middle of the span: a search by
        // the byte rate alone would crawl where the rate changes.
        double share = (target - close_s / 2 - lo.time) / (hi.time - lo.time);
        share = std::clamp(share > 0 ? share : 0.5, 0.1, 0.9);
        const int64_t at = lo.pos + int64_t(double(hi.pos - lo.pos) * share);
        auto probed = TRY(probe_place_stream(r, at, hi.pos - at));
        if (!probed || probed->pos >= hi.pos) {
            hi.pos = at;  // nothing of the stream from here to hi
            continue;
        }
        const ClipPlace place{probed->pos,
                              probed->raw + join_shift_s(index.joins, join_at(index.joins, size_t(stream), probed->pos))};
        add_place(index, place);
        if (place.time <= target) {
            if (place.pos <= lo.pos) break;  // no nearer place to be had
            lo = place;
        } else {
            hi = ClipPlace{at, place.time};  // nothing of the stream between at and the packet found
        }
    }
    return lo.pos;
}

}  // namespace engine
