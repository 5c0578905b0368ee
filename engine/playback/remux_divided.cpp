// Segments of a stream divided by bytes (remux_windows.cpp): segment i holds
// the packets whose byte positions lie from where window i begins to where
// the next window begins, pictures and copied sound alike, so that each is
// served once whatever its stamps do. A packet that shares an MPEG packet
// with the ones before it (no position of its own) goes with them. Sound
// encoded again is cut on its sample grid at the times where the segments'
// pictures are shown, from what is read around them.
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <map>

#include "engine/playback/remux_internal.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace engine {
namespace {

// Sound encoded again: the decoder starts this long before the window and
// reads this long past it; a muxer stores sound up to about a second from
// its pictures, so reading starts that much earlier still.
constexpr double pre_roll_s = 0.3;
constexpr double margin_s = 0.15;
constexpr double sound_skew_s = 1.0;
// Past a segment's end, reading goes on at most this far for the packets
// that begin before it and for each copied sound stream's next packet.
constexpr int64_t tail_most_bytes = int64_t(4) << 20;

struct DividedRead {
    KeptPictures pictures;
    std::map<int, std::vector<OwnedPacket>> sound;  // per source stream
    std::map<int, int64_t> next_dts;                // per copied source: its first packet from the end on
    std::map<int, double> first_sound;              // per decoded source: the first packet's time read
};

// Where encoded sound is decoded from and to, in seconds on the input's time line.
struct SoundReach {
    double from = -std::numeric_limits<double>::infinity();
    double to = std::numeric_limits<double>::infinity();
};

common::Result<DividedRead> read_divided(Remuxer& r, uint32_t i, const SegmentBounds& b, int64_t from,
                                         const SoundReach& reach) {
    if (from == 0) {
        // A seek to the start loses the first packets' stamps: the file is read anew.
        auto again = open_media_input_again(r.input);
        if (!again) return common::fail("reading the file", again.error());
        r.input = std::move(*again);
    } else {
        TRY(check_ffmpeg_code(av_seek_frame(r.input.get(), -1, from, AVSEEK_FLAG_BYTE), "seeking"));
    }
    AVFormatContext* ctx = r.input.get();
    std::optional<JoinShifts> shifts;
    if (!r.index->joins.empty()) shifts.emplace(ctx, r.index->joins);
    const std::map<int, const TrackPlan*> sources = sound_sources(r);
    const double picture_tb = tb_value(r.picture_tb_num, r.picture_tb_den);
    auto seconds = [&](const OwnedPacket& p) {
        const AVRational tb = ctx->streams[p.stream_index]->time_base;
        return double(p.pts) * tb_value(tb.num, tb.den);
    };

    DividedRead got;
    bool started = !r.has_picture;
    bool picture_done = !r.has_picture;
    std::map<int64_t, int64_t> last_pos;  // per stream: the last byte position read
    using Kept = KeptPictures::Place;
    uint64_t held_bytes = 0;
    auto held = [&](const OwnedPacket& p) -> common::Result<void> {
        held_bytes += p.data.size();
        if (held_bytes <= r.settings.max_segment_bytes) return {};
        return common::fail(fmt::format("making segment {}", i),
                            fmt::format("more than {} MiB of media in one segment", r.settings.max_segment_bytes >> 20));
    };
    // Pictures encoded again: what is decoded after the cut before the next
    // segment's key picture is shown may be shown before it, and is held over.
    bool held_enough = !r.picture_encode;
    auto holds_enough = [&](const OwnedPacket& p) {
        held_enough = held_enough || !b.shown_next || decode_ticks(r, p) >= *b.shown_next ||
                      got.pictures.held_over.size() >= max_held_over;
    };
    std::map<int, double> progress;  // decoded sound: the time read up to
    auto sound_done = [&] {
        return std::all_of(sources.begin(), sources.end(), [&](const auto& source) {
            if (is_decoded_sound(source.second->kind)) {
                auto it = progress.find(source.first);
                return it != progress.end() && it->second >= reach.to;
            }
            return got.next_dts.contains(source.first);
        });
    };
    bool ended = false;
    for (;;) {
        if (picture_done && held_enough && (sound_done() || avio_tell(ctx->pb) - b.end.pos > tail_most_bytes)) break;
        auto next = TRY(read_packet(r.input));
        if (!next) {
            ended = true;
            break;
        }
        OwnedPacket& p = *next;
        if (shifts) shifts->mend(p);
        const int stream = int(p.stream_index);
        if (p.pos >= 0) last_pos[stream] = p.pos;
        auto at = last_pos.find(stream);
        if (at == last_pos.end()) continue;  // the rest of a packet that began before the read
        const int64_t pos = at->second;
        if (r.has_picture && stream == r.picture_stream) {
            if (started) got.pictures.shown_by(p);
            if (pos < b.begin.pos) continue;
            // Pictures that share the MPEG packet where a window begins with its
            // key picture, before it, go with the window before.
            if (pos == b.begin.pos && !started && !p.key && i > 0) continue;
            if (pos >= b.end.pos && !(pos == b.end.pos && !got.pictures.closing && !p.key)) {
                picture_done = true;
                holds_enough(p);
                if (!got.pictures.closing) {
                    if (!r.picture_encode) Bytes().swap(p.data);
                    got.pictures.keep(std::move(p), Kept::closing);
                } else if (got.pictures.held_over.size() < max_held_over && r.picture_encode) {
                    got.pictures.keep(std::move(p), Kept::held_over);
                }
                continue;
            }
            // Segment 0 starts with the first key picture: the pictures before
            // it cannot be decoded.
            if (!started && !p.key && i == 0) continue;
            started = true;
            TRY(held(p));
            got.pictures.keep(std::move(p), Kept::window);
        } else if (auto source = sources.find(stream); source != sources.end()) {
            if (is_decoded_sound(source->second->kind)) {
                const double t = seconds(p);
                progress[stream] = t;
                got.first_sound.try_emplace(stream, t);
                if (!(reach.from <= t && t <= reach.to)) continue;
            } else if (pos < b.begin.pos) {
                continue;
            } else if (pos >= b.end.pos) {
                got.next_dts.try_emplace(stream, p.dts);
                continue;
            }
            TRY(held(p));
            got.sound[stream].push_back(std::move(p));
        }
    }
    if (ended) got.pictures.shown_last(std::max<int64_t>(1, std::llround(r.frame_duration_s / picture_tb)));
    if (!r.own_dts) got.pictures.decode_in_order(r.reorder);
    return got;
}

int64_t rescaled(int64_t ticks, AVRational from, AVRational to) { return av_rescale_q(ticks, from, to); }

}  // namespace

common::Result<SegmentPieces> make_divided_segment(Remuxer& r, uint32_t i) {
    const std::optional<SegmentBounds> found = TRY(segment_bounds(r, i));
    if (!found) return SegmentPieces{};
    const SegmentBounds& b = *found;
    const AVRational place_tb = r.input.get()->streams[place_stream(r)]->time_base;
    const double tb = av_q2d(place_tb);
    auto seconds = [&](const std::optional<int64_t>& ticks, double unbounded) {
        return ticks ? double(*ticks) * tb : unbounded;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double shown_start = seconds(b.shown_start, -inf);
    const double shown_next = seconds(b.shown_next, inf);
    const bool decoded = std::any_of(r.tracks.begin(), r.tracks.end(), [](const TrackPlan& t) { return is_decoded_sound(t.kind); });

    // Sound encoded again is decoded from a little before the window on: the
    // read starts at a key picture early enough for each such stream.
    SoundReach reach;
    if (decoded) {
        reach.from = shown_start - pre_roll_s - sound_skew_s;
        reach.to = std::isfinite(shown_next) ? shown_next + margin_s : shown_start + r.settings.max_segment_span_s;
        if (!std::isfinite(shown_start)) reach.to = std::isfinite(shown_next) ? shown_next + margin_s : inf;
    }
    int64_t from = b.begin.pos;
    double lookback = pre_roll_s + sound_skew_s;
    DividedRead got;
    for (;;) {
        if (decoded && i > 0 && b.start)
            from = std::min(from, TRY(key_reaching(r, *b.start - saturating_i64(std::ceil(lookback / tb)))).pos);
        got = TRY(read_divided(r, i, b, from, reach));
        const bool early_enough = from == 0 || std::all_of(got.first_sound.begin(), got.first_sound.end(), [&](const auto& s) {
            return s.second <= shown_start - pre_roll_s;
        });
        if (!decoded || i == 0 || early_enough || !(lookback < r.settings.max_segment_span_s)) break;
        lookback *= 4;
    }

    const int64_t window_us = saturating_i64(std::ceil(r.segment_s * 1e6));
    std::vector<TrackFragment> fragments;
    for (const TrackPlan& entry : r.tracks) {
        const AVRational track_tb{entry.time_base_num, entry.time_base_den};
        const AVRational to{1, int(entry.timescale)};
        const int64_t zero = rescaled(r.start_dts, AVRational{r.start_tb_num, r.start_tb_den}, to);
        const int64_t window = rescaled(window_us, AV_TIME_BASE_Q, to);
        switch (entry.kind) {
        case TrackKind::PictureCopy: {
            std::vector<OwnedPacket*> list;
            for (OwnedPacket& p : got.pictures.window) list.push_back(&p);
            TrackSpan span{std::nullopt, std::nullopt, window};
            if (b.start) span.start = rescaled(*b.start, place_tb, to) - zero;
            if (b.next) span.next = rescaled(*b.next, place_tb, to) - zero;
            fragments.push_back(copied_track_fragment(r, entry, list, true, std::nullopt, span));
            break;
        }
        case TrackKind::PictureEncode: {
            std::vector<const OwnedPacket*> list;
            for (const OwnedPacket& p : got.pictures.window) list.push_back(&p);
            if (got.pictures.closing) list.push_back(&*got.pictures.closing);
            for (const OwnedPacket& p : got.pictures.held_over) list.push_back(&p);
            fragments.push_back(TRY(encoded_picture_fragment(
                r, entry, b.shown_start ? rescaled(*b.shown_start, place_tb, track_tb) : std::numeric_limits<int64_t>::min(),
                b.shown_next ? rescaled(*b.shown_next, place_tb, track_tb) : std::numeric_limits<int64_t>::max(), list,
                true)));
            break;
        }
        case TrackKind::SoundCopy: {
            std::vector<OwnedPacket*> list;
            for (OwnedPacket& p : got.sound[entry.source]) list.push_back(&p);
            TrackSpan span{std::nullopt, std::nullopt, window};
            if (!list.empty()) span.start = rescaled(list.front()->dts, track_tb, to) - zero;
            if (auto next = got.next_dts.find(entry.source); next != got.next_dts.end())
                span.next = rescaled(next->second, track_tb, to) - zero;
            fragments.push_back(copied_track_fragment(r, entry, list, false, std::nullopt, span));
            break;
        }
        default: {
            const double rate = double(entry.sample_rate);
            auto sample_index = [&](double at, int64_t unbounded) {
                return std::isfinite(at) ? saturating_i64(std::round((at - r.start_s) * rate)) : unbounded;
            };
            const int64_t a = sample_index(shown_start, 0);
            const int64_t z = sample_index(shown_next, std::numeric_limits<int64_t>::max());
            std::vector<const OwnedPacket*> left, right;
            for (const OwnedPacket& p : got.sound[entry.source]) left.push_back(&p);
            if (entry.kind == TrackKind::StereoPair)
                for (const OwnedPacket& p : got.sound[entry.second_source]) right.push_back(&p);
            fragments.push_back(TRY(sound_track_fragment(r, entry, left, right, a, z)));
        }
        }
    }
    std::erase_if(fragments, [](const TrackFragment& f) { return f.samples.empty(); });
    if (fragments.empty()) return SegmentPieces{};
    return segment_pieces(std::move(fragments), i + 1);
}

}  // namespace engine
