#include "engine/mended_seek.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "engine/ffmpeg_owners.h"
#include "engine/media_io.h"
#include "engine/stream_scan.h"

namespace engine {
namespace {

// The read of the input itself, from its start: where the full read cannot
// tell the same for sure.
common::Result<std::optional<MendedKey>> read_mended_key(const MediaInput& input, int picture, double latest,
                                                         double start_s, bool from_previous) {
    AVFormatContext* in = input.get();
    const double tick = av_q2d(in->streams[picture]->time_base);
    TimestampMender mender(in);
    PacketPtr packet(av_packet_alloc());
    if (!packet) return common::fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    std::optional<MendedKey> chosen;
    std::optional<MendedResume> before;  // the last key picture so far where reading can resume
    // Where a picture or sound stream has not yet met the latest join, a
    // reader resuming here would take its packets for the next recording's.
    auto mid_join = [&] {
        for (unsigned k = 0; k < in->nb_streams; ++k) {
            const AVMediaType type = in->streams[k]->codecpar->codec_type;
            if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && mender.behind(int(k))) return true;
        }
        return false;
    };
    int damaged = 0;
    for (;;) {
        const int code = av_read_frame(in, packet.get());
        if (code == AVERROR_EOF) {
            if (auto cause = input_cut_short(input)) return common::fail(*cause);
            break;
        }
        if (code == AVERROR_INVALIDDATA && ++damaged <= most_damaged_in_a_row) continue;
        if (code < 0) return common::fail(ffmpeg_error_text(code));
        damaged = 0;
        AVPacket* p = packet.get();
        if (p->pts == AV_NOPTS_VALUE && p->dts == AV_NOPTS_VALUE) {
            av_packet_unref(p);
            continue;
        }
        mender.mend(p);
        if (p->stream_index != picture) {
            av_packet_unref(p);
            continue;
        }
        // A key picture decoded after `latest` is shown after it too.
        const int64_t decoded = p->dts != AV_NOPTS_VALUE ? p->dts : p->pts;
        if (double(decoded) * tick - start_s > latest) break;
        const double shown = double(p->pts != AV_NOPTS_VALUE ? p->pts : p->dts) * tick - start_s;
        if (p->flags & AV_PKT_FLAG_KEY) {
            // Taken after mending: the key picture may be the first after a join.
            std::optional<MendedResume> here;
            if (p->pos >= 0 && !mid_join()) here = MendedResume{p->pos, mender.resumed(picture)};
            // Without a place to resume, reading starts over from the clip's start.
            if (shown <= latest) chosen = MendedKey{shown, here && !from_previous ? here : before};
            if (here) before = std::move(here);
        }
        av_packet_unref(p);
    }
    return chosen;
}

// The same from the full read's record; none when the record cannot tell it
// as that read would: the full read failed or passed over zeros before
// `latest`, or (for an input that fills in missing presentation stamps from
// the packets after) a key picture on the way had none.
std::optional<std::optional<MendedKey>> recorded_key(const ScanRecord& record, const AVFormatContext* in, int picture,
                                                     double latest, double start_s, bool from_previous) {
    const double tick = av_q2d(in->streams[picture]->time_base);
    auto past = [&](int64_t decoded) { return decoded != no_stamp && double(decoded) * tick - start_s > latest; };
    const ScannedStream* stream = size_t(picture) < record.streams.size() ? &record.streams[size_t(picture)] : nullptr;
    const bool passed = stream && past(stream->decoded_clean);
    const bool whole = record.state == ScanRecord::State::ended && !record.passed_zeros;
    if (!passed && !whole) return std::nullopt;
    if (!stream) return std::optional<MendedKey>();
    const bool fills_in = (in->flags & AVFMT_FLAG_GENPTS) != 0;
    std::optional<size_t> chosen;  // the key pictures taken, by their place in the stream's list
    std::optional<size_t> resume;  // where reading resumes with the chosen one; none: from the start
    std::optional<size_t> before;  // the last key picture before this one where reading can resume
    for (size_t k = 0; k < stream->keys.size(); ++k) {
        const ScannedKey& key = stream->keys[k];
        if (past(key.decoded_before) || past(key.dts + key.shift)) break;
        if (fills_in && !key.own_pts) return std::nullopt;
        const bool resumable = key.pos >= 0 && !key.mid_join;
        const double shown = double(key.pts + key.shift) * tick - start_s;
        if (shown <= latest) {
            chosen = k;
            resume = resumable && !from_previous ? std::optional<size_t>(k) : before;
        }
        if (resumable) before = k;
    }
    if (!chosen) return std::optional<MendedKey>();
    const ScannedKey& key = stream->keys[*chosen];
    MendedKey found{double(key.pts + key.shift) * tick - start_s, std::nullopt};
    if (resume) {
        const ScannedKey& from = stream->keys[*resume];
        // The shifts before its last were final when it was read.
        std::vector<int64_t> shifts(record.shifts_us.begin(), record.shifts_us.begin() + (from.resume_joins - 1));
        shifts.push_back(from.resume_shift_us);
        found.resume = MendedResume{from.pos, TimestampMender(in, std::move(shifts))};
    }
    return std::optional<MendedKey>(std::move(found));
}

}  // namespace

bool stamps_may_break(const AVFormatContext* input) {
    return input->iformat && (input->iformat->flags & AVFMT_TS_DISCONT);
}

common::Result<std::optional<MendedKey>> find_mended_key(const std::string& path, const MediaInput& input, int picture,
                                                         double latest, double start_s, bool from_previous) {
    const AVFormatContext* in = input.get();
    if (auto scan = stream_scan_of(path, input.bytes)) {
        const double tick = av_q2d(in->streams[picture]->time_base);
        auto passed = [&](const ScanRecord& record) {
            return size_t(picture) < record.streams.size() &&
                   record.streams[size_t(picture)].decoded_clean != no_stamp &&
                   double(record.streams[size_t(picture)].decoded_clean) * tick - start_s > latest;
        };
        std::optional<std::optional<MendedKey>> found;
        (*scan)->wait(passed, [&](const ScanRecord& record) {
            found = recorded_key(record, in, picture, latest, start_s, from_previous);
        });
        if (found) return std::move(*found);
    }
    return read_mended_key(input, picture, latest, start_s, from_previous);
}

std::optional<double> mended_end(const std::string& path, const MediaInput& input, double bound, double start_s,
                                 std::optional<double> unbroken) {
    if (!stamps_may_break(input.get())) return std::nullopt;
    auto scan = stream_scan_of(path, input.bytes);
    if (!scan) return std::nullopt;
    auto seconds = [](const ScannedStream& s, int64_t ticks) {
        return s.tb_den > 0 ? double(ticks) * s.tb_num / s.tb_den : 0.0;
    };
    // Waits go on until what they wait for holds: it must stay true once it does.
    auto past = [&](double point) {
        return [&, point](const ScanRecord& record) {
            return std::any_of(record.streams.begin(), record.streams.end(), [&](const ScannedStream& s) {
                return (s.picture || s.sound) && s.decoded_clean != no_stamp &&
                       seconds(s, s.decoded_clean) - start_s > point;
            });
        };
    };
    if (unbroken) {
        bool runs_on = false;
        (*scan)->wait(past(*unbroken), [&](const ScanRecord& record) {
            runs_on = record.state != ScanRecord::State::failed && record.shifts_us.size() == 1 &&
                      past(*unbroken)(record);
        });
        if (runs_on) return std::nullopt;
    }
    std::optional<double> end;
    (*scan)->wait(past(bound), [&](const ScanRecord& record) {
        if (past(bound)(record)) {
            end = std::numeric_limits<double>::infinity();
            return;
        }
        if (record.state != ScanRecord::State::ended) return;
        // The last picture shown, and the last sound, as a read from the start mends them.
        for (const ScannedStream& s : record.streams) {
            if (s.shown_max == no_stamp || !(s.picture || s.sound)) continue;
            const double ends = seconds(s, s.shown_max + std::max<int64_t>(s.last_ticks, 0)) - start_s;
            end = end ? std::max(*end, ends) : ends;
        }
    });
    return end;
}

int seek_to_position(AVFormatContext* input, int64_t position) {
    return av_seek_frame(input, -1, position, AVSEEK_FLAG_BYTE);
}

}  // namespace engine
