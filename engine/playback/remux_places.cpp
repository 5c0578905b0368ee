// The file's own stamps at a byte position of a stream without an index of
// every key frame (a transport stream surveyed, not read whole): the place
// stream's first packet after a seek by bytes.
#include <algorithm>
#include <limits>

#include "engine/playback/remux_internal.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace engine {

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

}  // namespace engine
