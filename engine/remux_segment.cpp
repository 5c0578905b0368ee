// The segment maker: seek, read the packets around segment i's window, cut
// the picture at key frames, copy or re-encode each track, write the boxes.
// Every decoding time counts from the clip's presentation zero, so the
// segments of one clip form one timeline whatever order they are asked in.
#include <algorithm>
#include <cmath>
#include <limits>
#include <fmt/format.h>
#include <map>
#include <optional>

#include "engine/remux_internal.h"
#include "engine/scalers.h"
#include "engine/transcode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace engine {
namespace {

// Caps how many picture packets read after the window's closing key frame are still fed to the
// decoder. Only a re-encoded picture keeps them; pictures they yield outside the window are
// dropped by the encode callback.
constexpr size_t max_held_over = 16;
// Tolerance for comparing a packet's time in seconds with a window bound, so a packet that starts
// on the boundary, give or take rounding, lands on the same side in both neighbouring segments.
constexpr double cut_epsilon = 1e-9;

// Double to int64 with NaN as 0 and clamping at the int64 range (the constant is 2^63). For
// example, an infinite or huge time in microseconds becomes INT64_MAX instead of an undefined
// conversion.
int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

// A zero denominator yields 0 rather than a division by zero; 1/25 gives 0.04.
double tb_value(int num, int den) { return den == 0 ? 0.0 : double(num) / double(den); }

// The track kinds whose sound is decoded and encoded again. Their presence makes the segment maker
// read a pre-roll before the window and a margin after it.
bool is_decoded_sound(TrackKind kind) {
    return kind == TrackKind::StereoOne || kind == TrackKind::StereoPair || kind == TrackKind::SoundEncode;
}

// Segment 0 starts every track at its own first sample. A seek by time on the
// default stream (the picture) would move the others to the first picture's
// time and lose the sound before it; seeking the stream that holds the
// presentation zero to its first packet leaves the later ones at their start.
bool seek_to_first_packets(AVFormatContext* ctx, const Remuxer& r) {
    // False when no stream holds the presentation zero or the seek fails; callers then fall back
    // to a seek by time. The range [INT64_MIN, start_dts] with target start_dts asks for a
    // position no later than the first packet.
    return r.start_stream >= 0 &&
           avformat_seek_file(ctx, r.start_stream, std::numeric_limits<int64_t>::min(), r.start_dts, r.start_dts, 0) >= 0;
}

// Seeks to ts in microseconds (stream -1). It tries three ways in turn: by timestamp, a backward
// frame seek, then byte 0. Only the last one's failure is an error, so a clip that cannot seek by
// time is read from its start.
common::Result<void> seek_input(AVFormatContext* ctx, int64_t ts) {
    if (avformat_seek_file(ctx, -1, std::numeric_limits<int64_t>::min(), ts, ts, 0) >= 0) return {};
    if (av_seek_frame(ctx, -1, ts, AVSEEK_FLAG_BACKWARD) >= 0) return {};
    TRY(check_ffmpeg_code(av_seek_frame(ctx, -1, 0, AVSEEK_FLAG_BYTE), "seeking"));
    return {};
}

// A packet's place on the track's decode timeline, in the track's timescale.
struct Timed {
    // Both values are in the track's timescale, less the presentation zero.
    int64_t pts = 0;
    int64_t dts = 0;
};

// Durations, offsets and base time of samples in decoding order. The last
// sample lasts until `next` (where the following segment of the track
// begins) when that is known and later, so that segments join exactly.
void time_samples(TrackFragment& fragment, const std::vector<Timed>& times, int64_t last_duration, bool last_given,
                  std::optional<int64_t> next) {
    // Durations come from the gaps between decode times. The last sample is ruled by next, then by
    // its given duration, then by the previous sample's. For example, dts 0, 1000, 2000 with next
    // 3200 give 1000, 1000, 1200; with no next and a given 900, the last is 900.
    std::vector<int64_t> dec(times.size());
    for (size_t k = 0; k < times.size(); ++k) dec[k] = times[k].dts;
    // The fragment's base decode time is clamped at 0, so a track whose first sample precedes the
    // presentation zero still gets a non-negative base.
    fragment.base_media_decode_time = std::max<int64_t>(dec[0], 0);
    for (size_t k = 0; k < times.size(); ++k) {
        int64_t duration;
        if (k + 1 < times.size()) {
            // A decode time that steps back gives a zero duration rather than a negative one.
            duration = std::max<int64_t>(dec[k + 1] - dec[k], 0);
        } else if (next && *next > dec[k]) {
            duration = *next - dec[k];
        } else if (last_given) {
            duration = last_duration;
        } else {
            duration = k > 0 ? int64_t(fragment.samples[k - 1].duration) : 0;
        }
        fragment.samples[k].duration = uint32_t(duration);
        // pts minus dts is truncated to 32 bits and read as signed, so a negative offset survives;
        // -1000 is stored as 0xFFFFFC18.
        fragment.samples[k].composition_offset = int32_t(uint32_t(uint64_t(times[k].pts - dec[k])));
    }
}

// Takes the packets' bytes: each moves into the fragment whole (or is
// rewritten and released), so nothing is held twice.
// `next_dts` is that of the packet that opens the track's next segment, when it was read.
TrackFragment copied_track_fragment(const Remuxer& r, const TrackPlan& entry, const std::vector<OwnedPacket*>& packets,
                                    bool is_picture, std::optional<int64_t> next_dts) {
    // An empty packet list gives a fragment with no samples, which the segment maker drops later.
    TrackFragment fragment;
    fragment.track_id = entry.track_id;
    if (packets.empty()) return fragment;
    const AVRational from{entry.time_base_num, entry.time_base_den};
    const AVRational to{1, int(entry.timescale)};
    // The presentation zero, start_dts in the start stream's time base, rescaled to this track.
    // Subtracting it puts every track on one timeline. For example, 3600 at 1/90000 is 1920 at
    // timescale 48000.
    const int64_t zero = av_rescale_q(r.start_dts, AVRational{r.start_tb_num, r.start_tb_den}, to);
    std::vector<Timed> times;
    for (OwnedPacket* p : packets) {
        times.push_back({av_rescale_q(p->pts, from, to) - zero, av_rescale_q(p->dts, from, to) - zero});
        Bytes data;
        // Picture packets framed with start codes are rewritten as length-prefixed units, the
        // framing MP4 samples use. The source buffer is released at once, so the packet's bytes
        // are not held twice.
        if (is_picture && r.annex_b != AnnexB::none && is_annex_b(p->data)) {
            data = annex_b_to_length_prefixed(p->data, r.annex_b == AnnexB::hevc ? NalRule::hevc : NalRule::h264);
            Bytes().swap(p->data);
        } else {
            data = std::move(p->data);
        }
        // Size only; time_samples fills in the duration and offset. Every sound sample is marked
        // as a sync sample.
        fragment.samples.push_back({uint32_t(data.size()), 0, 0, is_picture ? p->key : true});
        fragment.data.push_back(std::move(data));
    }
    const OwnedPacket* last = packets.back();
    std::optional<int64_t> next;
    // The next segment's opening dts goes through the same rescale and zero, so the last sample
    // ends exactly where that segment begins.
    if (next_dts) next = av_rescale_q(*next_dts, from, to) - zero;
    // The packet's own duration counts only when positive; otherwise time_samples repeats the
    // previous step.
    time_samples(fragment, times, av_rescale_q(last->duration, from, to), last->duration > 0, next);
    return fragment;
}

// Parameter sets of an avcC record as 4-byte length-prefixed units.
Bytes avcc_parameter_prefix(const Bytes& h) {
    // Empty output when the record is shorter than 7 bytes or its first byte is not 1. The caller
    // then prepends nothing.
    Bytes prefix;
    if (h.size() < 7 || h[0] != 1) return prefix;
    // Each unit's 2-byte big-endian length is copied as a 4-byte length. A unit that runs past the
    // record ends its group.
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
    // Byte 5's low five bits count the first group of units, which starts at offset 6. One count
    // byte then introduces the second group.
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

// Bounds in seconds on the input's time line. An infinite start takes everything earlier (segment
// 0), and an infinite end means no key frame has closed the window.
struct Window {
    double start = 0;
    double end = 0;
};

common::Result<TrackFragment> encoded_picture_fragment(const Remuxer& r, const TrackPlan& entry, const Window& w,
                                                       const std::vector<const OwnedPacket*>& packets) {
    // A fresh decoder and encoder are made for each segment, and the first picture encoded is
    // forced to be a key picture. Each segment therefore decodes on its own, whatever order
    // segments are asked in.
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

    const double tb = tb_value(entry.time_base_num, entry.time_base_den);
    // Window bounds become ticks rounded to the nearest, ceil(x - 0.5). For example, 2.0 s at
    // 1/90000 gives 180000. Infinite bounds leave that side open.
    const int64_t first = std::isfinite(w.start) ? saturating_i64(std::ceil(w.start / tb - 0.5))
                                                 : std::numeric_limits<int64_t>::min();
    const int64_t stop = std::isfinite(w.end) ? saturating_i64(std::ceil(w.end / tb - 0.5))
                                              : std::numeric_limits<int64_t>::max();
    std::vector<EncodedPacket> encoded;
    bool force_key = true;
    PictureCallback encode_window_picture = [&](AVFrame* picture) -> common::Result<void> {
        // Pictures outside [first, stop) are decoded but not encoded. These include those from
        // held-over packets and any before the window's key frame.
        if (picture->pts < first || picture->pts >= stop) return {};
        AVFrame* scaled = TRY(scale_picture_cpu(scaler, *picture));
        TRY(encode_frame(encoder, scaled, force_key, encoded));
        force_key = false;
        return {};
    };
    for (const OwnedPacket* p : packets) TRY(decode_packet(decoder, view_of(*p), encode_window_picture));
    // Flushes the decoder, then the encoder, so the pictures each holds back are written to this
    // segment.
    TRY(decode_packet(decoder, std::nullopt, encode_window_picture));
    TRY(encode_frame(encoder, nullptr, false, encoded));
    if (encoded.empty()) return fragment;

    const AVCodecContext* ctx = encoder.context.get();
    // When the encoder's extradata differs from the header written at set-up, its parameter sets
    // are put in front of the first sample, so the player decodes with the ones this encoder used.
    Bytes header = ctx->extradata ? Bytes(ctx->extradata, ctx->extradata + ctx->extradata_size) : Bytes{};
    Bytes prefix = header == plan.global_header ? Bytes{} : avcc_parameter_prefix(header);
    // Samples are ordered by decode time. The sort is stable, so equal times keep the encoder's
    // order.
    std::stable_sort(encoded.begin(), encoded.end(), [](const EncodedPacket& x, const EncodedPacket& y) { return x.dts < y.dts; });

    const AVRational from{entry.time_base_num, entry.time_base_den};
    const AVRational to{1, int(entry.timescale)};
    const int64_t zero = av_rescale_q(r.start_dts, AVRational{r.start_tb_num, r.start_tb_den}, to);
    std::vector<Timed> times;
    for (size_t k = 0; k < encoded.size(); ++k) {
        EncodedPacket& p = encoded[k];
        times.push_back({av_rescale_q(p.pts, from, to) - zero, av_rescale_q(p.dts, from, to) - zero});
        // Only a leading 00 00 00 01 is taken as start-code framing. Such data is rewritten with
        // the H.264 rule.
        const bool annex = p.data.size() >= 4 && p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 0 && p.data[3] == 1;
        Bytes data = annex ? annex_b_to_length_prefixed(p.data, NalRule::h264) : std::move(p.data);
        if (k == 0 && !prefix.empty()) data.insert(data.begin(), prefix.begin(), prefix.end());
        fragment.samples.push_back({uint32_t(data.size()), 0, 0, p.key});
        fragment.data.push_back(std::move(data));
    }
    // One frame period in the timescale; for example, 25/1 at 90000 gives 3600. The max keeps a
    // zero rate numerator from becoming a zero denominator.
    const int64_t period = av_rescale_q(1, AVRational{plan.rate_den, std::max(plan.rate_num, 1)}, to);
    // Without pictures reordered, the next segment's first picture is the key
    // picture at the window's end.
    std::optional<int64_t> next;
    // With a closed window, the last sample runs to the closing key frame's time.
    if (std::isfinite(w.end)) next = av_rescale_q(stop, from, to) - zero;
    time_samples(fragment, times, period, true, next);
    return fragment;
}

// Sound source stream -> the track it feeds (a stereo pair's first).
std::map<int, const TrackPlan*> sound_sources(const Remuxer& r) {
    std::map<int, const TrackPlan*> sources;
    for (const TrackPlan& t : r.tracks) {
        if (t.kind == TrackKind::PictureCopy || t.kind == TrackKind::PictureEncode) continue;
        // try_emplace keeps the first track found, so a stream feeding several tracks maps to the
        // earliest.
        sources.try_emplace(t.source, &t);
        if (t.kind == TrackKind::StereoPair) sources.try_emplace(t.second_source, &t);
    }
    return sources;
}

// Bounds on one tail search, counted over all its tries together. Past them read_stream_tail gives
// no answer.
constexpr int tail_packets = 20000;
constexpr uint64_t tail_bytes = uint64_t(256) << 20;

// The segment whose pictures a key frame at t opens: the last whose start
// less half a frame is not after t (segment 0 takes everything before).
double segment_of_key(const Remuxer& r, double t) {
    const double half = r.frame_duration_s / 2;
    // The estimate from the division is then corrected in both directions against segment_start.
    // For example, t 3.98 with a 0.04 s frame, start_s 0 and 2 s segments gives floor(4.0 / 2) = 2
    // before correction.
    double j = std::max(std::floor((t + half - r.start_s) / r.segment_s), 0.0);
    while (segment_start(r, j + 1) - half <= t) ++j;
    while (j > 0 && segment_start(r, j) - half > t) --j;
    return j;
}

// The last segment that holds sound of a sound-only clip: copied sound by the
// start of its last packet, encoded sound by the first whole AAC frame that
// its sample window takes before the sound ends.
double segment_of_sound(const Remuxer& r, const TrackPlan& entry, double last_start, double sound_end) {
    double j = std::max(std::floor((last_start - r.start_s) / r.segment_s), 0.0);
    if (entry.kind == TrackKind::SoundCopy) {
        while (segment_start(r, j + 1) - cut_epsilon <= last_start) ++j;
        while (j > 0 && segment_start(r, j) - cut_epsilon > last_start) --j;
        return j;
    }
    const double rate = double(entry.sample_rate);
    // Encoded sound is counted in samples. A segment takes sound when its first sample, rounded up
    // to a 1024-sample AAC frame, comes before the end. For example, at 48000 Hz a segment
    // starting 2.0 s after start_s begins at sample 96000, rounded up to 96256.
    const double end = std::round((sound_end - r.start_s) * rate);
    auto takes_sound = [&](double i) {
        const double a = std::round((segment_start(r, i) - r.start_s) * rate);
        return std::ceil(a / 1024) * 1024 < end;
    };
    while (takes_sound(j + 1)) ++j;
    while (j > 0 && !takes_sound(j)) --j;
    return j;
}

}  // namespace

std::optional<StreamTail> read_stream_tail(Remuxer& r, double end_guess) {
    const std::map<int, const TrackPlan*> sources = sound_sources(r);
    const AVFormatContext* ctx = r.input.get();
    int packets = 0;
    uint64_t bytes = 0;
    // The search first reads one segment plus one frame before end_guess, then four times further
    // back on each try. It stops once a try reads from the clip's start.
    for (double lookback = r.segment_s + r.frame_duration_s;; lookback *= 4) {
        const double target = end_guess - lookback;
        // Written as a negation so that a NaN target also counts as reading the whole clip.
        const bool whole = !(target > r.start_s);
        // A whole read seeks to the first packets. If that is not possible, or the read is
        // partial, it seeks by time at the target, never before start_s.
        if (!(whole && seek_to_first_packets(r.input.get(), r)) &&
            !seek_input(r.input.get(), saturating_i64(std::floor(std::max(target, r.start_s) * 1e6))))
            return std::nullopt;
        std::optional<double> last_key;
        std::map<int, std::pair<double, double>> last_sound;  // stream -> start and end of its last packet
        std::map<int, int64_t> last_dts;
        double end = -std::numeric_limits<double>::infinity();
        for (;;) {
            auto next = read_packet(r.input);
            if (!next) return std::nullopt;
            if (!*next) break;
            const OwnedPacket& p = **next;
            bytes += p.data.size();
            // Counts are not reset between tries, so the bounds cover the whole search.
            if (++packets > tail_packets || bytes > tail_bytes) return std::nullopt;
            const bool picture = r.has_picture && int(p.stream_index) == r.picture_stream;
            if (!picture && !sources.contains(int(p.stream_index))) continue;
            const AVRational tb = ctx->streams[p.stream_index]->time_base;
            const double t = double(p.pts) * tb_value(tb.num, tb.den);
            // A packet without a duration lasts as long as the one before it, as in the segments.
            auto previous = last_dts.find(int(p.stream_index));
            // As in the segments, a packet without a duration lasts as long as the step from the
            // stream's previous dts. The first such packet lasts a frame for pictures and nothing
            // for sound.
            int64_t ticks = p.duration > 0 ? p.duration : previous != last_dts.end() ? p.dts - previous->second : 0;
            double length = double(ticks) * tb_value(tb.num, tb.den);
            if (!(length > 0)) length = picture ? r.frame_duration_s : 0;
            last_dts[int(p.stream_index)] = p.dts;
            end = std::max(end, t + length);
            // The latest key frame read decides the last segment of a clip with pictures.
            if (picture && p.key) last_key = std::max(last_key.value_or(t), t);
            if (!picture) last_sound[int(p.stream_index)] = {t, t + length};
        }
        std::optional<double> last;
        if (r.has_picture) {
            if (last_key) last = segment_of_key(r, *last_key);
        } else {
            for (const auto& [stream, times] : last_sound)
                last = std::max(last.value_or(0), segment_of_sound(r, *sources.at(stream), times.first, times.second));
        }
        // The end returned is the furthest end of any carried packet read in this try.
        if (last) return StreamTail{*last, end};
        if (whole) return std::nullopt;
    }
}

common::Result<Bytes> make_media_segment(Remuxer& r, uint32_t i) {
    return join_pieces(TRY(make_media_segment_pieces(r, i)));
}

common::Result<SegmentPieces> make_media_segment_pieces(Remuxer& r, uint32_t i) {
    const double start = segment_start(r, i);
    const double end = segment_start(r, double(i) + 1);
    const double half = r.frame_duration_s / 2;
    const bool decoded = std::any_of(r.tracks.begin(), r.tracks.end(), [](const TrackPlan& t) { return is_decoded_sound(t.kind); });
    // When some track decodes sound, reading starts 0.3 s before the window and goes on 0.15 s
    // past its end. The decoded sound then has packets on both sides of the cut.
    const double pre_roll = decoded ? 0.3 : 0.0;
    const double margin = decoded ? 0.15 : 0.0;

    // The seek target never goes below the smaller of start_s and 0.
    const double target = std::max(start - pre_roll, std::min(r.start_s, 0.0));
    if (i != 0 || !seek_to_first_packets(r.input.get(), r))
        TRY(seek_input(r.input.get(), saturating_i64(std::floor(target * 1e6))));

    const std::map<int, const TrackPlan*> sources = sound_sources(r);
    const AVFormatContext* ctx = r.input.get();
    // Picture packets are timed with the remuxer's stored picture time base, and others with their
    // stream's.
    auto seconds = [&](const OwnedPacket& p) {
        if (r.has_picture && int(p.stream_index) == r.picture_stream)
            return double(p.pts) * tb_value(r.picture_tb_num, r.picture_tb_den);
        AVRational tb = ctx->streams[p.stream_index]->time_base;
        return double(p.pts) * tb_value(tb.num, tb.den);
    };

    // A sound-only clip starts at once with the picture marked done, and its window ends at the
    // next segment's start. With pictures, the end stays open until a key frame closes it.
    bool started = !r.has_picture;
    bool picture_done = !r.has_picture;
    Window w{i == 0 ? -std::numeric_limits<double>::infinity() : start,
             r.has_picture ? std::numeric_limits<double>::infinity() : end};
    std::vector<OwnedPacket> picture, held_over, sound;
    std::optional<int64_t> next_key_dts;  // of the key packet that opens the next segment
    std::map<int, double> progress;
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
    for (;;) {
        // Reading stops once the picture is done and every carried sound stream has reached the
        // window's end plus the margin. A carried stream that yields no packet keeps the loop
        // reading to the end of the input.
        if (picture_done && std::all_of(sources.begin(), sources.end(), [&](const auto& source) {
                auto it = progress.find(source.first);
                return it != progress.end() && it->second >= w.end + margin;
            }))
            break;
        auto next = TRY(read_packet(r.input));
        if (!next) break;
        OwnedPacket& p = *next;
        const double t = seconds(p);
        if (r.has_picture && int(p.stream_index) == r.picture_stream) {
            if (picture_done) {
                if (held_over.size() < max_held_over && r.picture_encode) held_over.push_back(std::move(p));
            } else if (started) {
                // The first key frame at or after the end, less half a frame, closes the window.
                // Its time becomes the window's end and its dts the next segment's opening. It is
                // not kept.
                if (p.key && t >= end - half) {
                    w.end = t;
                    picture_done = true;
                    next_key_dts = p.dts;
                } else {
                    if (!within_bounds(p, t)) return too_large();
                    picture.push_back(std::move(p));
                }
            } else if (p.key && !(i != 0 && t < start - half)) {
                if (i != 0) {
                    // A first key frame already at the next segment's boundary means this segment
                    // holds no picture, so it is empty.
                    if (t >= end - half) return SegmentPieces{};
                    w.start = t;
                }
                if (!within_bounds(p, t)) return too_large();
                picture.push_back(std::move(p));
                started = true;
            }
        } else if (sources.contains(int(p.stream_index))) {
            progress[int(p.stream_index)] = t;
            if (!within_bounds(p, t)) return too_large();
            sound.push_back(std::move(p));
        }
    }
    // With pictures and no key frame found, the segment is empty.
    if (!started) return SegmentPieces{};

    auto of_stream = [&](int stream, bool windowed, const TrackPlan& entry) {
        std::vector<OwnedPacket*> list;
        const double tb = tb_value(entry.time_base_num, entry.time_base_den);
        for (OwnedPacket& p : sound) {
            if (int(p.stream_index) != stream) continue;
            const double t = double(p.pts) * tb;
            // The windowed list keeps packets starting in [start, end), each bound less the
            // epsilon. Decoded sound takes every packet and is cut by sample index instead.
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
        // An open end maps to INT64_MAX samples.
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
            for (const OwnedPacket& p : held_over) list.push_back(&p);
            fragments.push_back(TRY(encoded_picture_fragment(r, entry, w, list)));
            break;
        }
        case TrackKind::SoundCopy:
            fragments.push_back(copied_track_fragment(r, entry, of_stream(entry.source, true, entry), false,
                                                      after_window(entry.source, entry)));
            break;
        default: {
            const double rate = double(entry.sample_rate);
            // Sample indexes are counted from start_s. For example, a window from 2.0 s with
            // start_s 0.1 at 48000 Hz starts at sample 91200.
            const int64_t a = std::isfinite(w.start) ? sample_index(w.start - r.start_s, rate) : 0;
            const int64_t b = sample_index(w.end - r.start_s, rate);
            std::vector<OwnedPacket*> left = of_stream(entry.source, false, entry), right;
            if (entry.kind == TrackKind::StereoPair) right = of_stream(entry.second_source, false, entry);
            fragments.push_back(TRY(sound_track_fragment(r, entry, {left.begin(), left.end()}, {right.begin(), right.end()}, a, b)));
        }
        }
    }
    // Tracks with nothing in this window are left out. When none remain, the segment has no
    // pieces.
    std::erase_if(fragments, [](const TrackFragment& f) { return f.samples.empty(); });
    if (fragments.empty()) return SegmentPieces{};
    // i + 1 is passed, so segment 0 gets 1.
    return segment_pieces(std::move(fragments), i + 1);
}

}  // namespace engine
