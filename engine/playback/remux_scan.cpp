// A clip without an index, from the full read of its file: every key frame
// with the byte position a segment reads from, the joins of recordings joined
// end to end (mended as the engine's other readers mend them, from the file's
// start) and where the clip really ends, past a tail of zeros.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "engine/playback/remux_internal.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace engine {
namespace {

double seconds(const ScannedStream& s, int64_t ticks) { return double(ticks) * tb_value(s.tb_num, s.tb_den); }

common::Result<ClipIndex> clip_index_of(const ScanRecord& record, const ScanPlan& plan) {
    if (record.state == ScanRecord::State::failed) return common::fail(record.error);
    ClipIndex index;
    index.every_key = true;
    index.data_end = record.data_end;
    const std::vector<int64_t>& shifts = record.shifts_us;
    auto shift_s = [&](uint32_t join) { return join < shifts.size() ? double(shifts[join]) / 1e6 : 0.0; };
    auto stream = [&](int k) -> const ScannedStream* {
        return k >= 0 && size_t(k) < record.streams.size() ? &record.streams[size_t(k)] : nullptr;
    };
    // Where reading meets a key frame and the carried sound that plays from it on.
    auto from = [&](const ScannedKey& key) {
        int64_t from = key.pos;
        for (uint32_t k = key.sound_at; k < key.sound_at + key.sound_count; ++k) {
            const SoundFrom& sound = record.sound_from[k];
            if (std::find(plan.sound_streams.begin(), plan.sound_streams.end(), sound.stream) == plan.sound_streams.end())
                continue;
            from = from < 0 ? sound.pos : std::min(from, sound.pos);
        }
        return from;
    };
    // Without pictures, the first carried sound stream marks the places.
    const ScannedStream* marked = stream(plan.picture_stream);
    if (plan.picture_stream < 0 && !plan.sound_streams.empty()) marked = stream(plan.sound_streams.front());
    if (marked) {
        for (const ScannedKey& key : marked->keys) {
            const int64_t ticks = plan.picture_stream < 0 ? key.pts : plan.own_dts ? key.dts : key.pts - plan.reorder;
            // The shifts are final only now: a later stream may have moved the last one.
            const double cut = seconds(*marked, ticks) + shift_s(key.join);
            // Decode times rise in reading order; one that does not is no place to start.
            if (!index.marks.empty() && !(cut > index.marks.back().cut)) continue;
            const int64_t shift = av_rescale_q(key.join < shifts.size() ? shifts[key.join] : 0, AV_TIME_BASE_Q,
                                               AVRational{marked->tb_num, marked->tb_den});
            index.marks.push_back({cut, from(key), key.pos >= 0 ? key.pos : key.packet_pos, ticks + shift,
                                   key.shown ? std::optional<int64_t>(key.pts + shift) : std::nullopt});
        }
    }
    for (size_t j = 0; j < record.taken_at.size(); ++j)
        index.joins.push_back({j + 1 < shifts.size() ? shifts[j + 1] : 0, record.taken_at[j]});
    // A stream of the same kind, not carried, that begins after the marked one ends.
    if (marked && !marked->keys.empty()) {
        for (size_t k = 0; k < record.streams.size(); ++k) {
            const ScannedStream& other = record.streams[k];
            const bool carried = int(k) == plan.picture_stream ||
                                 std::find(plan.sound_streams.begin(), plan.sound_streams.end(), int(k)) !=
                                     plan.sound_streams.end();
            if (&other != marked && !carried && other.picture == marked->picture && other.sound == marked->sound &&
                !other.keys.empty() && other.keys.front().pos > marked->keys.back().pos)
                index.streams_change = true;
        }
    }

    // A sound stream, not carried, that begins after a carried one ends.
    for (int carried : plan.sound_streams) {
        const ScannedStream* sound = stream(carried);
        if (!sound || sound->last_pos < 0) continue;
        for (size_t k = 0; k < record.streams.size(); ++k) {
            const ScannedStream& other = record.streams[k];
            const bool taken = std::find(plan.sound_streams.begin(), plan.sound_streams.end(), int(k)) !=
                               plan.sound_streams.end();
            if (other.sound && !taken && other.first_pos > sound->last_pos) index.sound_changes = true;
        }
    }

    // Where each carried stream's last packet ends: a packet without a
    // duration lasts as long as the step before it, as in the segments.
    index.end_s = -std::numeric_limits<double>::infinity();
    std::vector<int> ended(plan.sound_streams);
    if (plan.picture_stream >= 0) ended.push_back(plan.picture_stream);
    std::sort(ended.begin(), ended.end());
    for (int k : ended) {
        const ScannedStream* s = stream(k);
        if (!s || !s->seen) continue;
        const bool picture = k == plan.picture_stream;
        double length = seconds(*s, s->last_ticks);
        if (!(length > 0)) length = picture ? plan.frame_duration_s : 0;
        const double start = seconds(*s, s->last_pts) + shift_s(s->last_join);
        // The last packet read is not the last shown where pictures are reordered.
        const double end = std::max(start + length, s->shown_max != no_stamp ? seconds(*s, s->shown_max) + length
                                                                             : start + length);
        index.end_s = std::max(index.end_s, end);
        if (!picture) index.sound_ends.push_back({k, start, end});
    }
    if (!std::isfinite(index.end_s)) return common::fail("nothing could be read");
    return index;
}

}  // namespace

ScanPlan scan_plan(const Remuxer& r) {
    ScanPlan plan;
    plan.path = r.path;
    plan.picture_stream = r.has_picture ? r.picture_stream : -1;
    for (const auto& [stream, track] : sound_sources(r)) plan.sound_streams.push_back(stream);
    plan.own_dts = r.own_dts;
    plan.reorder = r.reorder;
    plan.frame_duration_s = r.frame_duration_s;
    return plan;
}

common::Result<ClipIndex> scan_clip(const ScanPlan& plan, const std::function<bool()>& stop) {
    std::shared_ptr<StreamScan> scan = TRY(stream_scan_of(plan.path));
    std::optional<common::Result<ClipIndex>> index;
    if (!scan->wait({}, [&](const ScanRecord& record) { index = clip_index_of(record, plan); }, stop))
        return common::fail("stopped");
    return std::move(*index);
}

}  // namespace engine
