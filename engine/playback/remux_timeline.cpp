// Where a clip's segments begin and end. A key frame opens the segment whose
// window (less half a frame) its decode time falls in; a segment holds the
// groups of the key frames it opens, so that every group is in exactly one.
// Decode times, not presentation times, decide: they rise in reading order,
// and an index of every frame gives them without reading the packets.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/playback/remux_internal.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace engine {
namespace {

constexpr int tail_packets = 20000;
constexpr uint64_t tail_bytes = uint64_t(256) << 20;

}  // namespace

// Segment 0 starts every track at its own first sample. A seek by time on the
// default stream (the picture) would move the others to the first picture's
// time and lose the sound before it; seeking the stream that holds the
// presentation zero to its first packet leaves the later ones at their start.
// (MPEG streams are divided by bytes: segment 0 reads from the first byte.)
bool seek_to_first_packets(AVFormatContext* ctx, const Remuxer& r) {
    return r.start_stream >= 0 &&
           avformat_seek_file(ctx, r.start_stream, std::numeric_limits<int64_t>::min(), r.start_dts, r.start_dts, 0) >= 0;
}

common::Result<void> seek_input(AVFormatContext* ctx, int64_t ts) {
    if (avformat_seek_file(ctx, -1, std::numeric_limits<int64_t>::min(), ts, ts, 0) >= 0) return {};
    if (av_seek_frame(ctx, -1, ts, AVSEEK_FLAG_BACKWARD) >= 0) return {};
    TRY(check_ffmpeg_code(av_seek_frame(ctx, -1, 0, AVSEEK_FLAG_BYTE), "seeking"));
    return {};
}

double tb_value(int num, int den) { return den == 0 ? 0.0 : double(num) / double(den); }

int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

double decode_seconds(const Remuxer& r, const OwnedPacket& p) {
    return double(r.own_dts ? p.dts : p.pts - r.reorder) * tb_value(r.picture_tb_num, r.picture_tb_den);
}

double segment_of_key(const Remuxer& r, double cut) {
    const double half = r.frame_duration_s / 2;
    double j = std::max(std::floor((cut + half - r.start_s) / r.segment_s), 0.0);
    while (segment_start(r, j + 1) - half <= cut) ++j;
    while (j > 0 && segment_start(r, j) - half > cut) --j;
    return j;
}

// Copied sound goes by the start of its last packet, encoded sound by the
// first whole AAC frame that a window takes before the sound ends.
double segment_of_sound(const Remuxer& r, const TrackPlan& entry, double last_start, double sound_end) {
    double j = std::max(std::floor((last_start - r.start_s) / r.segment_s), 0.0);
    if (entry.kind == TrackKind::SoundCopy) {
        while (segment_start(r, j + 1) - cut_epsilon <= last_start) ++j;
        while (j > 0 && segment_start(r, j) - cut_epsilon > last_start) --j;
        return j;
    }
    const double rate = double(entry.sample_rate);
    const double end = std::round((sound_end - r.start_s) * rate);
    auto takes_sound = [&](double i) {
        const double a = std::round((segment_start(r, i) - r.start_s) * rate);
        return std::ceil(a / 1024) * 1024 < end;
    };
    while (takes_sound(j + 1)) ++j;
    while (j > 0 && !takes_sound(j)) --j;
    return j;
}

std::map<int, const TrackPlan*> sound_sources(const Remuxer& r) {
    std::map<int, const TrackPlan*> sources;
    for (const TrackPlan& t : r.tracks) {
        if (t.kind == TrackKind::PictureCopy || t.kind == TrackKind::PictureEncode) continue;
        sources.try_emplace(t.source, &t);
        if (t.kind == TrackKind::StereoPair) sources.try_emplace(t.second_source, &t);
    }
    return sources;
}

const ClipMark* first_mark_of(const Remuxer& r, uint32_t i) {
    if (!r.has_picture || !r.index || !r.index->every_key) return nullptr;
    const std::vector<ClipMark>& marks = r.index->marks;
    auto mark = std::partition_point(marks.begin(), marks.end(),
                                     [&](const ClipMark& m) { return segment_of_key(r, m.cut) < double(i); });
    if (mark == marks.end() || segment_of_key(r, mark->cut) != double(i)) return nullptr;
    return &*mark;
}

std::vector<ListedSegment> listed_segments(const Remuxer& r) {
    std::vector<ListedSegment> listed;
    // Divided by bytes, with every key frame known: the windows that hold samples.
    if (divided_by_bytes(r) && r.has_picture && r.index->every_key) {
        for (uint32_t i = 0; i < r.segments; ++i)
            if (const std::optional<double> start = listed_start(r, i)) listed.push_back({i, *start});
        return listed;
    }
    // Without every key frame known, every window is listed; one that
    // opens none is answered empty.
    if (!r.has_picture || !r.index || !r.index->every_key) {
        for (uint32_t i = 0; i < r.segments; ++i) listed.push_back({i, double(i) * r.segment_s});
        return listed;
    }
    // Segment 0 holds the sound before the first key frame, when a later
    // segment opens with it.
    const bool sound = std::any_of(r.tracks.begin(), r.tracks.end(), [](const TrackPlan& t) {
        return t.kind != TrackKind::PictureCopy && t.kind != TrackKind::PictureEncode;
    });
    if (sound || r.index->marks.empty()) listed.push_back({0, 0});
    for (const ClipMark& mark : r.index->marks) {
        const double j = segment_of_key(r, mark.cut);
        if (j >= double(r.segments)) break;
        if (!listed.empty() && double(listed.back().index) == j) continue;
        listed.push_back({uint32_t(j), j == 0 ? 0.0 : mark.cut - r.start_s});
    }
    return listed;
}

std::optional<double> last_segment_of(const Remuxer& r, const ClipIndex& index) {
    if (r.has_picture) {
        if (index.every_key && !index.marks.empty()) return segment_of_key(r, index.marks.back().cut);
        if (!index.every_key && index.last_cut) return segment_of_key(r, *index.last_cut);
        return std::nullopt;
    }
    double last = 0;
    const std::map<int, const TrackPlan*> sources = sound_sources(r);
    for (const ClipIndex::SoundEnd& sound : index.sound_ends) {
        auto source = sources.find(sound.stream);
        if (source != sources.end()) last = std::max(last, segment_of_sound(r, *source->second, sound.start, sound.end));
    }
    return last;
}

bool use_clip_index(Remuxer& r, ClipIndex index) {
    const std::optional<double> last = last_segment_of(r, index);
    if (!last || *last + 1 > double(r.settings.max_segments)) return false;
    r.segments = uint32_t(*last + 1);
    r.end_s = index.end_s;
    r.input.data_end = index.data_end;
    r.index = std::move(index);
    r.windows = WindowMemo{};
    return true;
}

std::optional<StreamTail> read_stream_tail(Remuxer& r, double end_guess) {
    const std::map<int, const TrackPlan*> sources = sound_sources(r);
    const AVFormatContext* ctx = r.input.get();
    int packets = 0;
    uint64_t bytes = 0;
    for (double lookback = r.segment_s + r.frame_duration_s;; lookback *= 4) {
        const double target = end_guess - lookback;
        const bool whole = !(target > r.start_s);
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
            if (++packets > tail_packets || bytes > tail_bytes) return std::nullopt;
            const bool picture = r.has_picture && int(p.stream_index) == r.picture_stream;
            if (!picture && !sources.contains(int(p.stream_index))) continue;
            const AVRational tb = ctx->streams[p.stream_index]->time_base;
            const double t = double(p.pts) * tb_value(tb.num, tb.den);
            // A packet without a duration lasts as long as the one before it, as in the segments.
            auto previous = last_dts.find(int(p.stream_index));
            int64_t ticks = p.duration > 0 ? p.duration : previous != last_dts.end() ? p.dts - previous->second : 0;
            double length = double(ticks) * tb_value(tb.num, tb.den);
            if (!(length > 0)) length = picture ? r.frame_duration_s : 0;
            last_dts[int(p.stream_index)] = p.dts;
            end = std::max(end, t + length);
            if (picture && p.key) last_key = std::max(last_key.value_or(-std::numeric_limits<double>::infinity()),
                                                      decode_seconds(r, p));
            if (!picture) last_sound[int(p.stream_index)] = {t, t + length};
        }
        std::optional<double> last;
        if (r.has_picture) {
            if (last_key) last = segment_of_key(r, *last_key);
        } else {
            for (const auto& [stream, times] : last_sound)
                last = std::max(last.value_or(0), segment_of_sound(r, *sources.at(stream), times.first, times.second));
        }
        if (last) return StreamTail{*last, end};
        if (whole) return std::nullopt;
    }
}

}  // namespace engine
