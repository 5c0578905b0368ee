// The segment maker: seek, read the packets around segment i's window, cut
// the picture at key frames, copy or re-encode each track, write the boxes.
// Every decoding time counts from the clip's presentation zero, so the
// segments of one clip form one timeline whatever order they are asked in.
#include <algorithm>
#include <cmath>
#include <limits>
#include <fmt/format.h>
#include <map>
#include <numeric>
#include <optional>

#include "engine/playback/remux_internal.h"
#include "engine/picture_clock.h"
#include "engine/scalers.h"
#include "engine/timestamps.h"
#include "engine/transcode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace engine {
namespace {

// Durations, offsets and base time of samples in decoding order. The last
// sample lasts until `next` (where the following segment of the track
// begins) when that is known and later, so that segments join exactly.
// Decode times that step back (recordings joined where no join was found)
// give the sample before the step a frame's length, and the samples then
// share out the time up to `next`: every picture is shown, and the next
// segment still starts where its stamps say.
void stamped_samples(TrackFragment& fragment, const std::vector<Timed>& times, int64_t last_duration, bool last_given,
                     std::optional<int64_t> next) {
    std::vector<int64_t> dec(times.size());
    for (size_t k = 0; k < times.size(); ++k) dec[k] = times[k].dts;
    fragment.base_media_decode_time = std::max<int64_t>(dec[0], 0);
    int64_t step = last_given ? last_duration : 0;  // the length a sample before a step back takes
    for (size_t k = 0; k + 1 < times.size(); ++k) {
        if (dec[k + 1] > dec[k]) {
            step = dec[k + 1] - dec[k];
            break;
        }
    }
    bool stepped_back = false;
    std::vector<int64_t> durations(times.size());
    for (size_t k = 0; k < times.size(); ++k) {
        int64_t duration;
        if (k + 1 < times.size()) {
            duration = dec[k + 1] - dec[k];
            if (duration > 0) {
                step = duration;
            } else {
                stepped_back = true;
                duration = step;
            }
        } else if (next && *next > dec[k]) {
            duration = *next - dec[k];
        } else if (last_given) {
            duration = last_duration;
        } else {
            duration = k > 0 ? durations[k - 1] : 0;
        }
        durations[k] = duration;
    }
    const int64_t total = std::accumulate(durations.begin(), durations.end(), int64_t(0));
    const int64_t room = next ? *next - fragment.base_media_decode_time : 0;
    if (stepped_back && room > 0 && total > room) {
        int64_t given = 0;
        for (int64_t& d : durations) {
            d = int64_t(std::floor(double(d) * double(room) / double(total)));
            given += d;
        }
        durations.back() += room - given;
    }
    for (size_t k = 0; k < times.size(); ++k) {
        fragment.samples[k].duration = uint32_t(durations[k]);
        fragment.samples[k].composition_offset = int32_t(uint32_t(uint64_t(times[k].pts - dec[k])));
    }
}

// Shares `room` ticks out over samples in proportion to their lengths, each
// at least a tick; a room smaller than that leaves them a tick each.
void share_out(std::vector<int64_t>& lengths, int64_t room) {
    const int64_t n = int64_t(lengths.size());
    if (room < n) {
        std::fill(lengths.begin(), lengths.end(), 1);
        return;
    }
    const double total = double(std::accumulate(lengths.begin(), lengths.end(), int64_t(0)));
    int64_t given = 0;
    for (int64_t& d : lengths) {
        d = std::max<int64_t>(1, int64_t(std::floor(double(d) * double(room) / total)));
        given += d;
    }
    // Rounding: the longest give up a tick each until it fits, the last takes what is left.
    while (given > room) {
        auto longest = std::max_element(lengths.begin(), lengths.end());
        const int64_t less = std::min(given - room, *longest - 1);
        *longest -= less;
        given -= less;
    }
    lengths.back() += room - given;
}

// Samples of a segment of a stream divided by bytes: they keep their stamps
// where those rise, start where the segment starts, end before the next one
// starts and last no longer than a window; otherwise (a step back or a jump
// no read found, stamps that wrap) the segment's time from its start to the
// next one's is shared out over them, so that every sample lasts more than
// nothing and no longer than a window where the room lets it, and the next
// segment starts where it says.
void divided_samples(TrackFragment& fragment, const std::vector<Timed>& times, int64_t last_duration, bool last_given,
                     const TrackSpan& span) {
    const size_t n = times.size();
    const int64_t base = span.start ? *span.start : std::max<int64_t>(times[0].dts, 0);
    const int64_t window = std::max<int64_t>(span.window, 1);
    std::vector<int64_t> lengths(n);
    bool fits = times[0].dts == base;
    for (size_t k = 0; k < n; ++k) {
        int64_t length;
        if (k + 1 < n) {
            length = times[k + 1].dts - times[k].dts;
        } else if (span.next) {
            length = *span.next - times[k].dts;
        } else if (last_given) {
            length = last_duration;
        } else {
            length = k > 0 ? lengths[k - 1] : 0;
        }
        fits = fits && length >= 1 && length <= window;
        lengths[k] = std::clamp<int64_t>(length, 1, window);
    }
    double squeeze = 1;  // how much presentation offsets shrink with the samples
    if (!fits && span.next) {
        const int64_t room = *span.next - base;
        const int64_t total = std::accumulate(lengths.begin(), lengths.end(), int64_t(0));
        if (total > room) {
            share_out(lengths, room);
            if (room > 0) squeeze = double(room) / double(total);
        } else {
            // Room to spare (a gap): the samples before it hold, a window at
            // most each, the last first.
            int64_t spare = room - total;
            for (size_t k = n; k-- > 0 && spare > 0;) {
                const int64_t more = std::min(spare, window - lengths[k]);
                lengths[k] += more;
                spare -= more;
            }
            for (size_t k = 0; k < n; ++k) lengths[k] += spare / int64_t(n) + (k + 1 == n ? spare % int64_t(n) : 0);
        }
    }
    fragment.base_media_decode_time = std::max<int64_t>(base, 0);
    for (size_t k = 0; k < n; ++k) {
        fragment.samples[k].duration = uint32_t(lengths[k]);
        int64_t offset = times[k].pts - times[k].dts;
        if (!fits) offset = std::clamp<int64_t>(std::llround(double(offset) * squeeze), 0, window);
        fragment.samples[k].composition_offset = int32_t(uint32_t(uint64_t(offset)));
    }
}

}  // namespace

void time_samples(TrackFragment& fragment, const std::vector<Timed>& times, int64_t last_duration, bool last_given,
                  std::optional<int64_t> next, const std::optional<TrackSpan>& span) {
    if (span) return divided_samples(fragment, times, last_duration, last_given, *span);
    stamped_samples(fragment, times, last_duration, last_given, next);
}

// Takes the packets' bytes: each moves into the fragment whole (or is
// rewritten and released), so nothing is held twice.
// `next_dts` is that of the packet that opens the track's next segment, when it was read.
TrackFragment copied_track_fragment(const Remuxer& r, const TrackPlan& entry, const std::vector<OwnedPacket*>& packets,
                                    bool is_picture, std::optional<int64_t> next_dts,
                                    const std::optional<TrackSpan>& span) {
    TrackFragment fragment;
    fragment.track_id = entry.track_id;
    if (packets.empty()) return fragment;
    const AVRational from{entry.time_base_num, entry.time_base_den};
    const AVRational to{1, int(entry.timescale)};
    const int64_t zero = av_rescale_q(r.start_dts, AVRational{r.start_tb_num, r.start_tb_den}, to);
    std::vector<Timed> times;
    for (OwnedPacket* p : packets) {
        times.push_back({av_rescale_q(p->pts, from, to) - zero, av_rescale_q(p->dts, from, to) - zero});
        Bytes data;
        if (is_picture && r.annex_b != AnnexB::none && is_annex_b(p->data)) {
            data = annex_b_to_length_prefixed(p->data, r.annex_b == AnnexB::hevc ? NalRule::hevc : NalRule::h264);
            Bytes().swap(p->data);
        } else {
            data = std::move(p->data);
        }
        fragment.samples.push_back({uint32_t(data.size()), 0, 0, is_picture ? p->key : true});
        fragment.data.push_back(std::move(data));
    }
    const OwnedPacket* last = packets.back();
    std::optional<int64_t> next;
    if (next_dts) next = av_rescale_q(*next_dts, from, to) - zero;
    time_samples(fragment, times, av_rescale_q(last->duration, from, to), last->duration > 0, next, span);
    return fragment;
}

namespace {

// Parameter sets of an avcC record as 4-byte length-prefixed units.
Bytes avcc_parameter_prefix(const Bytes& h) {
    Bytes prefix;
    if (h.size() < 7 || h[0] != 1) return prefix;
    auto take = [&](size_t& at) -> bool {  // one length + unit; false when it ends the part
        if (h.size() - at < 2) return false;
        size_t n = size_t(h[at]) << 8 | h[at + 1];
        if (at + 2 + n > h.size()) {
            at += 2;
            return false;
        }
        for (int s = 24; s >= 0; s -= 8) prefix.push_back(uint8_t(n >> s));
        prefix.insert(prefix.end(), h.begin() + ptrdiff_t(at + 2), h.begin() + ptrdiff_t(at + 2 + n));
        at += 2 + n;
        return true;
    };
    size_t at = 6;
    for (int k = 0, sps = h[5] & 0x1F; k < sps; ++k)
        if (!take(at)) break;
    if (at < h.size()) {
        int pps = h[at++];
        for (int k = 0; k < pps; ++k)
            if (!take(at)) break;
    }
    return prefix;
}

struct Window {
    double start = 0;
    double end = 0;
};

// A time in seconds as the first tick at or after it, to the nearest (halves down).
int64_t ticks_from(double seconds, double tb, int64_t unbounded) {
    return std::isfinite(seconds) ? saturating_i64(std::ceil(seconds / tb - 0.5)) : unbounded;
}

}  // namespace

common::Result<TrackFragment> encoded_picture_fragment(const Remuxer& r, const TrackPlan& entry, int64_t first,
                                                       int64_t stop, const std::vector<const OwnedPacket*>& packets,
                                                       bool divided) {
    TrackFragment fragment;
    fragment.track_id = entry.track_id;
    if (packets.empty() || !r.picture_encode) return fragment;
    const PictureEncodePlan& plan = *r.picture_encode;
    const AVStream* st = r.input.get()->streams[entry.source];
    VideoDecoder decoder = TRY(open_video_decoder(st->codecpar, entry.time_base_num, entry.time_base_den,
                                                  plan.settings.hardware_decode));
    VideoEncoder encoder = TRY(open_video_encoder(plan.settings, plan.width, plan.height, entry.time_base_num,
                                                  entry.time_base_den, plan.rate_num, plan.rate_den));
    PictureScaler scaler = make_cpu_scaler(int(plan.width), int(plan.height), encoder.pixel_format);
    scaler.colours = plan.settings.colours;

    const AVRational from{entry.time_base_num, entry.time_base_den};
    std::vector<EncodedPacket> encoded;
    bool force_key = true;
    PictureClock clock(av_rescale_q(1, AVRational{plan.rate_den, std::max(plan.rate_num, 1)}, from));
    PictureCallback encode_window_picture = [&](AVFrame* picture) -> common::Result<void> {
        const std::optional<int64_t> shown = clock.time_of(*picture);
        if (!shown) return {};
        picture->pts = *shown;
        if (picture->pts < first || picture->pts >= stop) return {};
        AVFrame* scaled = TRY(scale_picture_cpu(scaler, *picture));
        TRY(encode_frame(encoder, scaled, force_key, encoded));
        force_key = false;
        return {};
    };
    for (const OwnedPacket* p : packets) TRY(decode_packet(decoder, view_of(*p), encode_window_picture));
    TRY(decode_packet(decoder, std::nullopt, encode_window_picture));
    TRY(encode_frame(encoder, nullptr, false, encoded));
    if (encoded.empty()) return fragment;

    const AVCodecContext* ctx = encoder.context.get();
    Bytes header = ctx->extradata ? Bytes(ctx->extradata, ctx->extradata + ctx->extradata_size) : Bytes{};
    Bytes prefix = header == plan.global_header ? Bytes{} : avcc_parameter_prefix(header);
    std::stable_sort(encoded.begin(), encoded.end(), [](const EncodedPacket& x, const EncodedPacket& y) { return x.dts < y.dts; });

    const AVRational to{1, int(entry.timescale)};
    const int64_t zero = av_rescale_q(r.start_dts, AVRational{r.start_tb_num, r.start_tb_den}, to);
    std::vector<Timed> times;
    for (size_t k = 0; k < encoded.size(); ++k) {
        EncodedPacket& p = encoded[k];
        times.push_back({av_rescale_q(p.pts, from, to) - zero, av_rescale_q(p.dts, from, to) - zero});
        const bool annex = p.data.size() >= 4 && p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 0 && p.data[3] == 1;
        Bytes data = annex ? annex_b_to_length_prefixed(p.data, NalRule::h264) : std::move(p.data);
        if (k == 0 && !prefix.empty()) data.insert(data.begin(), prefix.begin(), prefix.end());
        fragment.samples.push_back({uint32_t(data.size()), 0, 0, p.key});
        fragment.data.push_back(std::move(data));
    }
    const int64_t period = av_rescale_q(1, AVRational{plan.rate_den, std::max(plan.rate_num, 1)}, to);
    // Without pictures reordered, the next segment's first picture is the key
    // picture at the window's end.
    std::optional<int64_t> next;
    if (stop != std::numeric_limits<int64_t>::max()) next = av_rescale_q(stop, from, to) - zero;
    std::optional<TrackSpan> span;
    if (divided) {
        span = TrackSpan{std::nullopt, next, av_rescale_q(saturating_i64(std::ceil(r.segment_s * 1e6)), AV_TIME_BASE_Q, to)};
        if (first != std::numeric_limits<int64_t>::min()) span->start = av_rescale_q(first, from, to) - zero;
    }
    time_samples(fragment, times, period, true, next, span);
    return fragment;
}

void KeptPictures::keep(OwnedPacket&& p, Place where) {
    const bool waits = !p.has_pts;
    size_t at = 0;
    if (where == Place::closing) {
        closing = std::move(p);
    } else {
        std::vector<OwnedPacket>& list = where == Place::window ? window : held_over;
        list.push_back(std::move(p));
        at = list.size() - 1;
    }
    if (waits) m_unshown = std::pair(where, at);
}

bool KeptPictures::show(int64_t pts) {
    const auto [where, at] = *m_unshown;
    OwnedPacket& p = where == Place::window ? window[at] : where == Place::held_over ? held_over[at] : *closing;
    p.pts = pts;
    p.has_pts = true;
    m_unshown.reset();
    return where == Place::closing;
}

bool KeptPictures::shown_by(const OwnedPacket& p) { return m_unshown && (!p.has_pts || p.pts > p.dts) && show(p.dts); }

bool KeptPictures::shown_last(int64_t frame) {
    if (!m_unshown) return false;
    int64_t last = std::numeric_limits<int64_t>::min();
    for (const std::vector<OwnedPacket>* list : {&window, &held_over})
        for (const OwnedPacket& p : *list) last = std::max(last, p.pts);
    if (closing) last = std::max(last, closing->pts);
    return show(last + frame);
}

void KeptPictures::decode_in_order(int64_t reorder) {
    std::vector<int64_t> shown;
    for (const OwnedPacket& p : window) shown.push_back(p.pts);
    std::sort(shown.begin(), shown.end());
    for (size_t k = 0; k < window.size(); ++k) window[k].dts = shown[k] - reorder;
}

namespace {

// Where a segment's reading begins: the file's start, a byte position (of a
// key frame the index knows), or a time (microseconds on the input's own
// time line).
struct Seek {
    enum Kind { start, bytes, time } kind = start;
    int64_t at = 0;
};

// The packets of one segment, as read from one seek.
struct SegmentRead {
    KeptPictures pictures;
    std::vector<OwnedPacket> sound;
    Window w;
    bool started = false;
    bool empty = false;   // a later segment opens with the first key frame at or after the window
    bool missed = false;  // the reading began after the segment's first key frame
};

common::Result<void> seek_to(Remuxer& r, const Seek& seek) {
    AVFormatContext* ctx = r.input.get();
    if (seek.kind == Seek::bytes) {
        TRY(check_ffmpeg_code(av_seek_frame(ctx, -1, seek.at, AVSEEK_FLAG_BYTE), "seeking"));
        return {};
    }
    if (seek.kind == Seek::start && seek_to_first_packets(ctx, r)) return {};
    return seek_input(ctx, seek.kind == Seek::time ? seek.at : saturating_i64(std::floor(std::min(r.start_s, 0.0) * 1e6)));
}

// Reads segment i's packets from the seek. mark: the segment's first key
// frame as the index knows it; without one, and unless reading from the
// start, the first key frame read must come before the window, or the seek
// may have passed the segment's first.
common::Result<SegmentRead> read_segment(Remuxer& r, uint32_t i, const Seek& seek, const ClipMark* mark,
                                         double margin) {
    const double start = segment_start(r, i);
    const double end = segment_start(r, double(i) + 1);
    const double half = r.frame_duration_s / 2;
    TRY(seek_to(r, seek));

    const std::map<int, const TrackPlan*> sources = sound_sources(r);
    const AVFormatContext* ctx = r.input.get();
    auto seconds = [&](const OwnedPacket& p) {
        if (r.has_picture && int(p.stream_index) == r.picture_stream)
            return double(p.pts) * tb_value(r.picture_tb_num, r.picture_tb_den);
        AVRational tb = ctx->streams[p.stream_index]->time_base;
        return double(p.pts) * tb_value(tb.num, tb.den);
    };

    SegmentRead got;
    got.started = !r.has_picture;
    bool picture_done = !r.has_picture;
    bool verify = seek.kind != Seek::start;
    got.w = Window{i == 0 ? -std::numeric_limits<double>::infinity() : start,
                   r.has_picture ? std::numeric_limits<double>::infinity() : end};
    using Kept = KeptPictures::Place;
    auto keep_picture = [&](OwnedPacket&& p, Kept where) { got.pictures.keep(std::move(p), where); };
    std::map<int, double> progress;
    std::map<int, int64_t> sound_end;  // stream -> where its last kept packet ends, in its ticks
    uint64_t held_bytes = 0;
    // A packet kept for the segment; false when the segment grows past its bounds.
    auto within_bounds = [&](const OwnedPacket& p, double t) {
        held_bytes += p.data.size();
        return held_bytes <= r.settings.max_segment_bytes && t <= start + r.settings.max_segment_span_s;
    };
    auto too_large = [&] {
        if (held_bytes > r.settings.max_segment_bytes)
            return common::fail(fmt::format("making segment {}", i),
                                fmt::format("more than {} MiB of media in one segment", r.settings.max_segment_bytes >> 20));
        return common::fail(fmt::format("making segment {}", i),
                            fmt::format("more than {} s of media in one segment", r.settings.max_segment_span_s));
    };
    // Pictures encoded again: every packet after the cut that is decoded
    // before the key picture opening the next segment is shown may be shown
    // before it, and is held over (as far as the bound lets).
    bool held_enough = !r.picture_encode;
    auto holds_enough = [&](const OwnedPacket& p) {
        held_enough = held_enough || decode_seconds(r, p) >= got.w.end || got.pictures.held_over.size() >= max_held_over;
    };
    // The window ends where the key packet that opens the next segment is
    // shown: once that is known, and what is shown before it held over,
    // reading stops with the sound.
    auto opens_next = [&](OwnedPacket& p) {
        picture_done = true;
        if (p.has_pts) got.w.end = seconds(p);
        holds_enough(p);
        if (!r.picture_encode) Bytes().swap(p.data);
        keep_picture(std::move(p), Kept::closing);
    };
    bool ended = false;
    for (;;) {
        if (picture_done && std::isfinite(got.w.end) && held_enough && std::all_of(sources.begin(), sources.end(), [&](const auto& source) {
                auto it = progress.find(source.first);
                return it != progress.end() && it->second >= got.w.end + margin;
            }))
            break;
        auto next = TRY(read_packet(r.input));
        if (!next) {
            ended = true;
            break;
        }
        OwnedPacket& p = *next;
        const double t = seconds(p);
        if (r.has_picture && int(p.stream_index) == r.picture_stream) {
            if (got.pictures.shown_by(p)) got.w.end = seconds(*got.pictures.closing);
            if (picture_done) {
                holds_enough(p);
                if (got.pictures.held_over.size() < max_held_over && r.picture_encode)
                    keep_picture(std::move(p), Kept::held_over);
                continue;
            }
            const double cut = decode_seconds(r, p);
            if (got.started) {
                if (p.key && cut >= end - half) {
                    opens_next(p);
                } else {
                    if (!within_bounds(p, t)) return too_large();
                    keep_picture(std::move(p), Kept::window);
                }
                continue;
            }
            if (!p.key) continue;
            if (verify && !mark && !(cut < start - half)) {
                got.missed = true;
                return got;
            }
            verify = false;
            if (i != 0 && cut < start - half) continue;
            if (mark && seek.kind != Seek::start && cut > mark->cut + 1e-6) {
                got.missed = true;
                return got;
            }
            if (cut >= end - half) {
                if (i != 0) {
                    got.empty = true;
                    return got;
                }
                opens_next(p);  // segment 0 keeps the sound before the first key frame
                continue;
            }
            if (!within_bounds(p, t)) return too_large();
            keep_picture(std::move(p), Kept::window);
            got.started = true;
        } else if (sources.contains(int(p.stream_index))) {
            // Where recordings were joined, the first one's sound may run past
            // the point where the next one's begins: the packets that would
            // step back are dropped, as times must rise (1 ms for rounding).
            const AVRational tb = ctx->streams[p.stream_index]->time_base;
            auto end = sound_end.find(int(p.stream_index));
            if (end != sound_end.end() && double(end->second - p.dts) * tb_value(tb.num, tb.den) > 0.001) continue;
            sound_end[int(p.stream_index)] = p.dts + std::max<int64_t>(p.duration, 0);
            progress[int(p.stream_index)] = t;
            if (!within_bounds(p, t)) return too_large();
            got.sound.push_back(std::move(p));
        }
    }
    if (!got.started && !(i == 0 && picture_done)) got.empty = true;
    const int64_t frame = std::max<int64_t>(1, std::llround(r.frame_duration_s / tb_value(r.picture_tb_num, r.picture_tb_den)));
    if (ended && got.pictures.shown_last(frame)) got.w.end = seconds(*got.pictures.closing);
    if (i != 0 && got.started && !got.pictures.window.empty()) got.w.start = seconds(got.pictures.window.front());
    if (!r.own_dts) got.pictures.decode_in_order(r.reorder);
    return got;
}

// The seek that begins segment i's reading.
Seek first_seek(Remuxer& r, uint32_t i, const ClipMark* mark, double lookback) {
    const double start = segment_start(r, i);
    if (i == 0) return Seek{Seek::start, 0};
    if (mark && mark->from >= 0) return Seek{Seek::bytes, mark->from};
    const double target = mark ? std::min(mark->cut, start - lookback) : start - lookback;
    if (!(target > r.start_s)) return Seek{Seek::start, 0};
    return Seek{Seek::time, saturating_i64(std::floor(target * 1e6))};
}

}  // namespace

common::Result<Bytes> make_media_segment(Remuxer& r, uint32_t i) {
    return join_pieces(TRY(make_media_segment_pieces(r, i)));
}

common::Result<SegmentPieces> make_media_segment_pieces(Remuxer& r, uint32_t i) {
    if (divided_by_bytes(r)) return make_divided_segment(r, i);
    const double start = segment_start(r, i);
    const double half = r.frame_duration_s / 2;
    const bool decoded = std::any_of(r.tracks.begin(), r.tracks.end(), [](const TrackPlan& t) { return is_decoded_sound(t.kind); });
    const double pre_roll = decoded ? 0.3 : 0.0;
    const double margin = decoded ? 0.15 : 0.0;

    // With every key frame known, a segment that opens none holds nothing.
    const ClipMark* mark = first_mark_of(r, i);
    if (r.has_picture && r.index && r.index->every_key && !mark && i != 0) return SegmentPieces{};
    // Far enough back for the sound's pre-roll and pictures shown before they are decoded.
    double lookback = half + pre_roll + double(r.reorder) * tb_value(r.picture_tb_num, r.picture_tb_den) + 0.001;
    Seek seek = first_seek(r, i, mark, lookback);
    SegmentRead got;
    for (;;) {
        got = TRY(read_segment(r, i, seek, mark, margin));
        if (!got.missed) break;
        // The seek landed past the segment's first key frame: from further back.
        mark = nullptr;
        lookback = std::max(lookback * 4, r.segment_s);
        const double target = start - lookback;
        seek = target > r.start_s ? Seek{Seek::time, saturating_i64(std::floor(target * 1e6))} : Seek{Seek::start, 0};
    }
    if (got.empty) return SegmentPieces{};
    std::vector<OwnedPacket>& picture = got.pictures.window;
    std::vector<OwnedPacket>& held_over = got.pictures.held_over;
    const std::optional<OwnedPacket>& closing = got.pictures.closing;
    std::vector<OwnedPacket>& sound = got.sound;
    const Window& w = got.w;
    std::optional<int64_t> next_key_dts;
    if (closing) next_key_dts = r.own_dts ? closing->dts : closing->pts - r.reorder;

    auto of_stream = [&](int stream, bool windowed, const TrackPlan& entry) {
        std::vector<OwnedPacket*> list;
        const double tb = tb_value(entry.time_base_num, entry.time_base_den);
        for (OwnedPacket& p : sound) {
            if (int(p.stream_index) != stream) continue;
            const double t = double(p.pts) * tb;
            if (windowed && !(w.start - cut_epsilon <= t && t < w.end - cut_epsilon)) continue;
            list.push_back(&p);
        }
        return list;
    };
    // The stream's first packet at or after the window's end: it opens the next segment.
    auto after_window = [&](int stream, const TrackPlan& entry) -> std::optional<int64_t> {
        const double tb = tb_value(entry.time_base_num, entry.time_base_den);
        for (const OwnedPacket& p : sound)
            if (int(p.stream_index) == stream && double(p.pts) * tb >= w.end - cut_epsilon) return p.dts;
        return std::nullopt;
    };
    auto sample_index = [](double seconds, double rate) {
        return std::isfinite(seconds) ? saturating_i64(std::round(seconds * rate)) : std::numeric_limits<int64_t>::max();
    };

    std::vector<TrackFragment> fragments;
    for (const TrackPlan& entry : r.tracks) {
        switch (entry.kind) {
        case TrackKind::PictureCopy: {
            std::vector<OwnedPacket*> list;
            for (OwnedPacket& p : picture) list.push_back(&p);
            fragments.push_back(copied_track_fragment(r, entry, list, true, next_key_dts));
            break;
        }
        case TrackKind::PictureEncode: {
            std::vector<const OwnedPacket*> list;
            for (const OwnedPacket& p : picture) list.push_back(&p);
            if (closing) list.push_back(&*closing);
            for (const OwnedPacket& p : held_over) list.push_back(&p);
            const double tb = tb_value(entry.time_base_num, entry.time_base_den);
            fragments.push_back(TRY(encoded_picture_fragment(r, entry,
                                                             ticks_from(w.start, tb, std::numeric_limits<int64_t>::min()),
                                                             ticks_from(w.end, tb, std::numeric_limits<int64_t>::max()),
                                                             list, false)));
            break;
        }
        case TrackKind::SoundCopy:
            fragments.push_back(copied_track_fragment(r, entry, of_stream(entry.source, true, entry), false,
                                                      after_window(entry.source, entry)));
            break;
        default: {
            const double rate = double(entry.sample_rate);
            const int64_t a = std::isfinite(w.start) ? sample_index(w.start - r.start_s, rate) : 0;
            const int64_t b = sample_index(w.end - r.start_s, rate);
            std::vector<OwnedPacket*> left = of_stream(entry.source, false, entry), right;
            if (entry.kind == TrackKind::StereoPair) right = of_stream(entry.second_source, false, entry);
            fragments.push_back(TRY(sound_track_fragment(r, entry, {left.begin(), left.end()}, {right.begin(), right.end()}, a, b)));
        }
        }
    }
    std::erase_if(fragments, [](const TrackFragment& f) { return f.samples.empty(); });
    if (fragments.empty()) return SegmentPieces{};
    return segment_pieces(std::move(fragments), i + 1);
}

}  // namespace engine
