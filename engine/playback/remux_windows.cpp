// Where the windows of a stream divided by bytes begin. A transport or
// program stream has no index, and where recordings were joined its stamps
// may step back or jump where no read has looked: windows placed by stamps
// alone can leave out what lies across such a step. So each window's segment
// begins at a key picture's byte position and ends where the next one's
// begins, and every packet is in exactly one segment whatever its stamps do;
// stamps only decide which key picture opens which window, and how long the
// playlist says a window is.
//
// Where window i begins is a pure function of i: the first key picture, in
// byte order, whose mended decode time reaches the window's start. An index
// of every key frame tells it; else a bisection over byte positions, whose
// midpoints follow from the bracket alone (never from stamps or from what
// earlier reads kept), ended by a read from the bracket's low end that stops
// at the first key picture reaching the target or at the first one past the
// bracket's high end. A bisection with fixed midpoints over any function
// gives results that never go down as the target rises, so windows asked in
// any order divide the file with no gap and no overlap. What the reads find
// is kept only as memos of those functions.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/playback/remux_internal.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace engine {
namespace {

// The bisection stops at this many bytes; the read from its low end then
// passes at most these and a group of pictures.
constexpr int64_t bracket_bytes = int64_t(1) << 20;
// A probe gives up past this without a packet of the place stream.
constexpr int64_t probe_most_bytes = int64_t(16) << 20;

int64_t data_end_of(const Remuxer& r) { return r.input.data_end >= 0 ? r.input.data_end : r.input.bytes; }

AVRational time_base_of(const Remuxer& r, int stream) { return r.input.get()->streams[stream]->time_base; }

// A packet's decode time in its stream's ticks as read (either stamp may be missing, not both).
int64_t raw_decode_ticks(const Remuxer& r, const AVPacket* p) {
    if (r.has_picture && p->stream_index == r.picture_stream && !r.own_dts && p->pts != AV_NOPTS_VALUE)
        return p->pts - r.reorder;
    return p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
}

bool opens_window(const Remuxer& r, const AVPacket* p) {
    return !r.has_picture || (p->flags & AV_PKT_FLAG_KEY) != 0;
}

// Reads on from a key picture just read (at key_pos) to where it is shown,
// when its packet carried no presentation stamp: an MPEG reference picture
// is shown when the next reference picture is decoded; the stream's last
// after every other.
common::Result<int64_t> shown_after(Remuxer& r, PacketPtr& packet, int64_t key_pos, int64_t dts) {
    if (auto known = r.windows.shown.find(key_pos); known != r.windows.shown.end()) return known->second;
    const AVRational tb = time_base_of(r, r.picture_stream);
    int64_t latest = dts;
    std::optional<int64_t> shown;
    while (!shown && TRY(read_av_packet(r.input, packet.get()))) {
        const AVPacket* p = packet.get();
        if (p->stream_index == r.picture_stream) {
            const int64_t shift = join_shift_ticks(r, p->stream_index, p->pos >= 0 ? p->pos : key_pos);
            const int64_t d = raw_decode_ticks(r, p) + shift;
            if (p->pts == AV_NOPTS_VALUE || p->pts > p->dts) shown = d;
            if (p->pts != AV_NOPTS_VALUE) latest = std::max(latest, p->pts + shift);
        }
        av_packet_unref(packet.get());
    }
    if (!shown) shown = latest + std::max<int64_t>(1, std::llround(r.frame_duration_s / av_q2d(tb)));
    r.windows.shown.emplace(key_pos, *shown);
    return *shown;
}

// The key picture read into packet, whose MPEG packet begins at pos, as a window's start.
common::Result<WindowStart> start_at(Remuxer& r, PacketPtr& packet, int64_t pos) {
    const AVPacket* p = packet.get();
    const int64_t shift = join_shift_ticks(r, p->stream_index, pos);
    WindowStart start{pos, true, raw_decode_ticks(r, p) + shift, 0};
    const bool shown = p->pts != AV_NOPTS_VALUE;
    start.pts = shown ? p->pts + shift : start.dts;
    av_packet_unref(packet.get());
    if (!shown && r.has_picture) start.pts = TRY(shown_after(r, packet, start.pos, start.dts));
    return start;
}

// The place stream's first packet with its own byte position at or after
// `from`, its decode time mended; none before the end of the data.
common::Result<std::optional<WindowMemo::Probe>> probe_at(Remuxer& r, int64_t from) {
    if (auto known = r.windows.probes.find(from); known != r.windows.probes.end()) return known->second;
    AVFormatContext* ctx = r.input.get();
    const int stream = place_stream(r);
    TRY(check_ffmpeg_code(av_seek_frame(ctx, -1, from, AVSEEK_FLAG_BYTE), "seeking"));
    PacketPtr packet(av_packet_alloc());
    if (!packet) return common::fail("reading the file", ffmpeg_error_text(AVERROR(ENOMEM)));
    std::optional<WindowMemo::Probe> found;
    while (TRY(read_av_packet(r.input, packet.get()))) {
        const AVPacket* p = packet.get();
        if (p->stream_index == stream && p->pos >= from) {
            found = WindowMemo::Probe{p->pos, raw_decode_ticks(r, p) + join_shift_ticks(r, stream, p->pos)};
            av_packet_unref(packet.get());
            break;
        }
        av_packet_unref(packet.get());
        if (avio_tell(ctx->pb) - from > probe_most_bytes) break;
    }
    r.windows.probes.emplace(from, found);
    return found;
}

// From an index of every key frame: the first that has a byte position of
// its own and reaches the target.
const ClipMark* mark_reaching(const Remuxer& r, int64_t target) {
    const std::vector<ClipMark>& marks = r.index->marks;
    auto at = std::partition_point(marks.begin(), marks.end(), [&](const ClipMark& m) { return m.ticks < target; });
    while (at != marks.end() && at->pos < 0) ++at;
    return at == marks.end() ? nullptr : &*at;
}

// Pictures whose every key frame is known (the full read's marks of sound
// alone lie about a second apart: sound is bisected as any sparse read is).
bool every_key_known(const Remuxer& r) { return r.index && r.index->every_key && r.has_picture; }

// Where window i begins by an index of every key frame, without reading
// (where the key is shown is left out).
WindowStart marked_start(const Remuxer& r, uint32_t i) {
    if (i == 0) return WindowStart{};
    if (i >= r.segments) return WindowStart{data_end_of(r), false, 0, 0};
    const ClipMark* mark = mark_reaching(r, window_target(r, i));
    if (!mark) return WindowStart{data_end_of(r), false, 0, 0};
    return WindowStart{mark->pos, true, mark->ticks, mark->shown.value_or(mark->ticks)};
}

// Where a window whose key picture opens at `start` starts in time: within
// the window, so that segments follow one another whatever the stamps do.
int64_t start_within(const Remuxer& r, uint32_t i, int64_t dts) {
    return std::clamp(dts, window_target(r, i), window_target(r, double(i) + 1) - 1);
}

int64_t window_ticks(const Remuxer& r) {
    return std::max<int64_t>(1, std::llround(r.segment_s / av_q2d(time_base_of(r, place_stream(r)))));
}

int64_t shown_from(const Remuxer& r, int64_t start, const WindowStart& w) {
    return start + std::clamp<int64_t>(w.pts - w.dts, 0, window_ticks(r));
}

// The last window, from `first` on, that begins where `first` does (the one
// that holds what lies from there: those before it hold nothing).
common::Result<uint32_t> last_window_at(Remuxer& r, uint32_t first, const WindowStart& at) {
    // Where the stamps say, first: mostly right.
    const double tb = av_q2d(time_base_of(r, place_stream(r)));
    const double half = r.has_picture ? r.frame_duration_s / 2 : 0;
    const double guess = std::floor((double(at.dts) * tb - r.start_s + half) / r.segment_s);
    uint32_t lo = first;
    if (guess > double(first) && guess < double(r.segments) && TRY(window_start(r, uint32_t(guess))).pos == at.pos)
        lo = uint32_t(guess);
    // Windows' starts never go down: gallop, then halve.
    uint32_t step = 1;
    uint32_t hi = lo;
    for (;;) {
        const uint64_t probe = uint64_t(lo) + step;
        if (probe >= r.segments || TRY(window_start(r, uint32_t(probe))).pos != at.pos) {
            hi = uint32_t(std::min<uint64_t>(probe, r.segments));
            break;
        }
        lo = uint32_t(probe);
        step *= 2;
    }
    while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (TRY(window_start(r, mid)).pos == at.pos) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

bool divided_by_bytes(const Remuxer& r) { return r.scan_wanted && r.index && place_stream(r) >= 0; }

int64_t join_shift_ticks(const Remuxer& r, int stream, int64_t pos) {
    if (!r.index || r.index->joins.empty() || stream < 0) return 0;
    const AVRational tb = time_base_of(r, stream);
    return engine::join_shift_ticks(r.index->joins, join_at(r.index->joins, size_t(stream), pos), tb.num, tb.den);
}

int64_t decode_ticks(const Remuxer& r, const OwnedPacket& p) {
    if (r.has_picture && int(p.stream_index) == r.picture_stream && !r.own_dts) return p.pts - r.reorder;
    return p.dts;
}

int64_t window_target(const Remuxer& r, double i) {
    const double half = r.has_picture ? r.frame_duration_s / 2 : 0;
    const double ticks = (segment_start(r, i) - half) / av_q2d(time_base_of(r, place_stream(r)));
    // Within rounding of a whole tick, that tick: a key decoded there reaches it.
    const double up = std::ceil(ticks);
    return saturating_i64(up - ticks > 1 - 1e-6 ? up - 1 : up);
}

common::Result<WindowStart> key_reaching(Remuxer& r, int64_t target) {
    const int64_t end = data_end_of(r);
    if (every_key_known(r)) {
        const ClipMark* mark = mark_reaching(r, target);
        if (!mark) return WindowStart{end, false, 0, 0};
        WindowStart start{mark->pos, true, mark->ticks, mark->shown.value_or(mark->ticks)};
        if (!mark->shown && r.has_picture) {
            // Where it is shown: read from it to the next reference picture.
            if (auto known = r.windows.shown.find(mark->pos); known != r.windows.shown.end()) {
                start.pts = known->second;
            } else {
                TRY(check_ffmpeg_code(av_seek_frame(r.input.get(), -1, mark->pos, AVSEEK_FLAG_BYTE), "seeking"));
                PacketPtr packet(av_packet_alloc());
                if (!packet) return common::fail("reading the file", ffmpeg_error_text(AVERROR(ENOMEM)));
                int64_t packet_at = -1;
                while (TRY(read_av_packet(r.input, packet.get()))) {
                    if (packet->stream_index == r.picture_stream) {
                        if (packet->pos >= 0) packet_at = packet->pos;
                        if (packet_at >= mark->pos && (packet->flags & AV_PKT_FLAG_KEY)) break;
                    }
                    av_packet_unref(packet.get());
                }
                av_packet_unref(packet.get());
                start.pts = TRY(shown_after(r, packet, mark->pos, mark->ticks));
            }
        }
        return start;
    }
    int64_t lo = 0;
    int64_t hi = end;
    while (hi - lo > bracket_bytes) {
        const int64_t mid = lo + (hi - lo) / 2;
        const std::optional<WindowMemo::Probe> probe = TRY(probe_at(r, mid));
        if (!probe || probe->dts >= target) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    AVFormatContext* ctx = r.input.get();
    const int stream = place_stream(r);
    TRY(check_ffmpeg_code(av_seek_frame(ctx, -1, lo, AVSEEK_FLAG_BYTE), "seeking"));
    PacketPtr packet(av_packet_alloc());
    if (!packet) return common::fail("reading the file", ffmpeg_error_text(AVERROR(ENOMEM)));
    // A key picture that shares an MPEG packet with pictures before it has
    // no position of its own: it begins its window where that packet does.
    int64_t packet_at = -1;
    while (TRY(read_av_packet(r.input, packet.get()))) {
        const AVPacket* p = packet.get();
        if (p->stream_index == stream) {
            if (p->pos >= 0) packet_at = p->pos;
            const int64_t pos = packet_at;
            if (pos >= lo && pos < end && opens_window(r, p) &&
                (pos >= hi || raw_decode_ticks(r, p) + join_shift_ticks(r, stream, pos) >= target))
                return start_at(r, packet, pos);
        }
        av_packet_unref(packet.get());
    }
    return WindowStart{end, false, 0, 0};
}

common::Result<WindowStart> window_start(Remuxer& r, uint32_t i) {
    if (i == 0) return WindowStart{};
    if (i >= r.segments) return WindowStart{data_end_of(r), false, 0, 0};
    if (auto known = r.windows.starts.find(i); known != r.windows.starts.end()) return known->second;
    const WindowStart start = TRY(key_reaching(r, window_target(r, i)));
    r.windows.starts.emplace(i, start);
    return start;
}

common::Result<std::optional<SegmentBounds>> segment_bounds(Remuxer& r, uint32_t i) {
    if (i >= r.segments) return std::nullopt;
    SegmentBounds b;
    b.begin = TRY(window_start(r, i));
    b.end = TRY(window_start(r, i + 1));
    if (b.begin.pos >= b.end.pos) return std::nullopt;
    if (i > 0) {
        b.start = start_within(r, i, b.begin.dts);
        b.shown_start = shown_from(r, *b.start, b.begin);
    }
    if (b.end.packet) {
        const uint32_t next = TRY(last_window_at(r, i + 1, b.end));
        b.next = start_within(r, next, b.end.dts);
        b.shown_next = shown_from(r, *b.next, b.end);
    }
    return b;
}

std::optional<double> listed_start(const Remuxer& r, uint32_t i) {
    const WindowStart begin = marked_start(r, i);
    const WindowStart end = marked_start(r, i + 1);
    if (begin.pos >= end.pos) return std::nullopt;
    if (i == 0) return 0.0;
    return double(start_within(r, i, begin.dts)) * av_q2d(time_base_of(r, place_stream(r))) - r.start_s;
}

}  // namespace engine
