// The file's own stamps at a byte position of a stream without an index of
// every key frame (a transport stream surveyed, not read whole): the place
// stream's first packet after a seek by bytes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string_view>

#include "engine/fd_io.h"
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

namespace {

// Transport streams: the stamps of the place stream's next PES header, read
// from the file directly in small reads. The demuxer would give a packet only
// once all of it, and the start of the next, had been read: at a high
// bitrate most of a picture more.
constexpr int64_t stamp_read_bytes = int64_t(32) << 10;
constexpr int64_t wrap = int64_t(1) << 33;

int64_t stamp_at(const uint8_t* b) {
    return int64_t(b[0] >> 1 & 7) << 30 | int64_t(b[1]) << 22 | int64_t(b[2] >> 1) << 15 | int64_t(b[3]) << 7 |
           int64_t(b[4] >> 1);
}

// The packet size (188, 192 or 204) and where the first packet begins in
// bytes, judged by sync bytes; none when they show no such run.
std::optional<std::pair<int, size_t>> packet_layout(const std::vector<uint8_t>& bytes) {
    for (int size : {188, 192, 204}) {
        const size_t sync = size == 192 ? 4 : 0;
        for (size_t at = 0; at + sync + size_t(size) * 4 < bytes.size() && at < size_t(size); ++at) {
            bool run = true;
            for (size_t k = 0; k < 5 && run; ++k) run = bytes[at + sync + k * size_t(size)] == 0x47;
            if (run) return std::pair(size, at);
        }
    }
    return std::nullopt;
}

common::Result<std::optional<ProbedPacket>> probe_transport_stamps(Remuxer& r, int stream, int64_t from,
                                                                     int64_t most_bytes, int64_t& read) {
    const AVFormatContext* ctx = r.input.get();
    const int fd = fd_io_descriptor(ctx->pb->opaque);
    const int pid = ctx->streams[stream]->id;
    const AVRational tb = ctx->streams[stream]->time_base;
    const bool picture = r.has_picture && stream == r.picture_stream;
    const int64_t end = r.input.data_end >= 0 ? r.input.data_end : r.input.bytes;
    std::vector<uint8_t> bytes;
    int64_t at = from;
    size_t size = 0;  // of the packets; 0: not yet known
    size_t next = 0;  // where the next whole packet begins in bytes
    for (;;) {
        if (at - from > most_bytes || at >= end) return std::nullopt;
        // What is left of a packet is kept for the next read.
        const size_t kept = bytes.size();
        bytes.resize(kept + size_t(stamp_read_bytes));
        ssize_t got = 0;
        do {
            got = ::pread(fd, bytes.data() + kept, size_t(stamp_read_bytes), off_t(at));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return common::fail("reading the file", ffmpeg_error_text(AVERROR(errno)));
        bytes.resize(kept + size_t(got));
        read += got;
        const int64_t first = at - int64_t(kept);  // the file position of bytes[0]
        at += got;
        if (got == 0) return std::nullopt;
        if (size == 0) {
            const std::optional<std::pair<int, size_t>> layout = packet_layout(bytes);
            if (!layout) {
                if (bytes.size() > size_t(4 * stamp_read_bytes)) return std::nullopt;
                continue;
            }
            size = size_t(layout->first);
            next = layout->second;
        }
        const size_t sync = size == 192 ? 4 : 0;
        for (; next + size <= bytes.size(); next += size) {
            const uint8_t* p = bytes.data() + next + sync;
            if (p[0] != 0x47) {
                size = 0;  // lost the packets: judged again from here
                break;
            }
            if (!(p[1] & 0x40) || ((p[1] & 0x1f) << 8 | p[2]) != pid || !(p[3] & 0x10)) continue;
            size_t payload = 4;
            if (p[3] & 0x20) payload += 1 + size_t(p[4]);
            if (payload + 19 > 188) continue;
            const uint8_t* pes = p + payload;
            if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) continue;
            const int flags = pes[7] >> 6;
            if (!(flags & 2)) continue;
            const int64_t pts = stamp_at(pes + 9);
            int64_t ticks = flags == 3 ? stamp_at(pes + 14) : pts;
            if (picture && !r.own_dts && flags == 2) ticks = pts - r.reorder;
            // As the demuxer unwraps them: the turn of the 33 bits nearest
            // the stream's start.
            const double start = r.start_s / tb_value(tb.num, tb.den);
            ticks += wrap * std::llround((start - double(ticks)) / double(wrap));
            return ProbedPacket{first + int64_t(next), double(ticks) * tb_value(tb.num, tb.den)};
        }
        bytes.erase(bytes.begin(), bytes.begin() + ptrdiff_t(std::min(next, bytes.size())));
        next = 0;
        if (size == 0) {
            if (const std::optional<std::pair<int, size_t>> layout = packet_layout(bytes)) {
                size = size_t(layout->first);
                next = layout->second;
            }
        }
    }
}

}  // namespace

common::Result<std::optional<ProbedPacket>> probe_place_stream(Remuxer& r, int64_t from, int64_t most_bytes,
                                                               int64_t& read) {
    const int stream = place_stream(r);
    AVFormatContext* ctx = r.input.get();
    if (stream < 0 || size_t(stream) >= ctx->nb_streams) return std::nullopt;
    if (std::string_view(ctx->iformat->name) == "mpegts" && ctx->pb)
        return probe_transport_stamps(r, stream, from, most_bytes, read);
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
