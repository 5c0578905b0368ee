#include "engine/timestamps.h"

#include <algorithm>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "engine/media_io.h"

namespace engine {
namespace {

// A step ahead larger than this is a break: a recording joined after a pause.
constexpr int64_t break_ahead_us = 10 * int64_t(AV_TIME_BASE);

}  // namespace

TimestampMender::TimestampMender(const AVFormatContext* input)
    : m_active(input->iformat && (input->iformat->flags & AVFMT_TS_DISCONT)) {
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVRational base = input->streams[i]->time_base;
        Stream stream;
        if (base.num > 0 && base.den > 0) {
            stream.num = base.num;
            stream.den = base.den;
            stream.back = av_rescale_q(AV_TIME_BASE / 10, AV_TIME_BASE_Q, base);
            stream.ahead = av_rescale_q(break_ahead_us, AV_TIME_BASE_Q, base);
        }
        m_streams.push_back(stream);
    }
}

TimestampMender::TimestampMender(const AVFormatContext* input, std::vector<int64_t> shifts_us)
    : TimestampMender(input) {
    if (!shifts_us.empty()) m_offsets = std::move(shifts_us);
}

size_t TimestampMender::join_of(int stream) const {
    if (stream < 0 || size_t(stream) >= m_streams.size() || !m_streams[size_t(stream)].started) return 0;
    return m_streams[size_t(stream)].join;
}

bool TimestampMender::mend(AVPacket* packet) {
    return mend(packet->stream_index, packet->pts, packet->dts, packet->duration, packet->pts != AV_NOPTS_VALUE,
                packet->dts != AV_NOPTS_VALUE, packet->pos);
}

bool TimestampMender::mend(OwnedPacket& packet) {
    int64_t pts = packet.pts;
    int64_t dts = packet.dts;
    const bool placed =
        mend(int(packet.stream_index), pts, dts, packet.duration, packet.has_pts, packet.has_dts, packet.pos);
    // A stamp that stands in for a missing one moves with it.
    const int64_t shift = packet.has_dts ? dts - packet.dts : pts - packet.pts;
    packet.pts += shift;
    packet.dts += shift;
    return placed;
}

bool TimestampMender::mend(int index, int64_t& pts, int64_t& dts, int64_t duration, bool has_pts, bool has_dts,
                           int64_t pos) {
    if (!m_active || index < 0 || size_t(index) >= m_streams.size() || (!has_pts && !has_dts)) return true;
    Stream& s = m_streams[size_t(index)];
    if (s.ahead == 0) return true;  // no usable time base
    const AVRational base{s.num, s.den};
    if (!s.started) s.join = m_offsets.size() - 1;
    const int64_t stamp = has_dts ? dts : pts;
    int64_t offset = av_rescale_q(m_offsets[s.join], AV_TIME_BASE_Q, base);
    auto step = [&] { return stamp + offset - s.next; };
    // A stamp the demuxer made up (the packet has no byte position of its
    // own, or the one of the packet before: one MPEG packet's stamps given
    // twice) is the file's only where it runs on from the packet before.
    const bool own = pos >= 0 && pos != s.last_pos;
    if (pos >= 0) s.last_pos = pos;
    const bool trusted = own || (s.started && step() == 0);
    // Presentation stamps alone go back and forth with reordered pictures;
    // the first decoding stamp after them has none of its kind to be held against.
    auto breaks = [&] {
        const bool back = has_dts ? s.decoded && stamp + offset <= s.last_dts : stamp + offset + s.back < s.last;
        return s.started && (back || step() > s.ahead);
    };
    if (trusted && breaks()) {
        const bool known = s.join + 1 < m_offsets.size();  // another stream met this join first
        s.join = m_offsets.size() - 1;
        offset = av_rescale_q(m_offsets[s.join], AV_TIME_BASE_Q, base);
        if (breaks()) {
            // This stream runs on from where it was, and every stream with it.
            // Streams of one recording end no further apart than a break
            // jumps: one that would move the join by more has met another.
            const int64_t shifted = m_offsets.back() - av_rescale_q(step(), base, AV_TIME_BASE_Q);
            if (known && std::abs(shifted - m_offsets.back()) <= break_ahead_us) {
                m_offsets.back() = shifted;
            } else {
                m_offsets.push_back(shifted);
                s.join = m_offsets.size() - 1;
            }
            offset = av_rescale_q(m_offsets[s.join], AV_TIME_BASE_Q, base);
        }
    }
    if (has_pts) pts += offset;
    if (has_dts) dts += offset;
    if (!trusted) return false;
    const int64_t mended = has_dts ? dts : pts;
    if (s.started && mended > s.last) s.step = mended - s.last;
    s.last = s.started ? std::max(s.last, mended) : mended;
    if (has_dts) s.last_dts = s.decoded ? std::max(s.last_dts, mended) : mended;
    s.decoded = s.decoded || has_dts;
    s.started = true;
    s.next = mended + (duration > 0 ? duration : s.step);
    return true;
}

}  // namespace engine
