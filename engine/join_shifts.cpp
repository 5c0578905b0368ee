/*
 * Finds which join a packet comes after by a binary search over the joins' per-stream byte
 * positions, and moves its stamps by that join's shift in the stream's own time base. JoinShifts
 * remembers, per stream, the join of its last packet, so a packet with no position reuses it; the
 * constructor seeds that memory from the byte where reading starts.
 */
#include "engine/join_shifts.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "engine/media_io.h"

namespace engine {

// A stream meets the joins in order, so its positions rise with them, and
// those it never met hold the largest number.
size_t join_at(const std::vector<ClipJoin>& joins, size_t stream, int64_t pos) {
    // Binary search for the first join this stream has not met by pos. A join whose taken_at has
    // no entry for the stream counts as not met. Example: taken_at for stream 0 of 100 and 500 and
    // pos 300 gives 1, so the first join's shift.
    size_t lo = 0;
    size_t hi = joins.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (stream < joins[mid].taken_at.size() && joins[mid].taken_at[stream] <= pos) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

int64_t join_shift_ticks(const std::vector<ClipJoin>& joins, size_t join, int num, int den) {
    // Join 0 means before every join, so there is no shift; a join past the list or a time base
    // with a zero or negative part also gives 0.
    if (join == 0 || join > joins.size() || num <= 0 || den <= 0) return 0;
    return av_rescale_q(joins[join - 1].shift_us, AV_TIME_BASE_Q, AVRational{num, den});
}

JoinShifts::JoinShifts(const AVFormatContext* input, const std::vector<ClipJoin>& joins, int64_t from)
    : m_joins(joins) {
    for (unsigned k = 0; k < input->nb_streams; ++k) {
        m_time_bases.emplace_back(input->streams[k]->time_base.num, input->streams[k]->time_base.den);
        m_last.push_back(join_at(joins, k, from));
    }
}

int64_t JoinShifts::shift_of(size_t stream, int64_t pos) {
    if (m_joins.empty() || stream >= m_last.size()) return 0;
    size_t join = m_last[stream];
    // A negative pos means the packet has no position of its own, so it keeps its stream's last
    // join.
    if (pos >= 0) join = join_at(m_joins, stream, pos);
    m_last[stream] = join;
    const auto [num, den] = m_time_bases[stream];
    return join_shift_ticks(m_joins, join, num, den);
}

void JoinShifts::mend(OwnedPacket& p) {
    const int64_t shift = shift_of(size_t(p.stream_index), p.pos);
    p.pts += shift;
    p.dts += shift;
}

void JoinShifts::mend(AVPacket* p) {
    if (p->stream_index < 0) return;
    const int64_t shift = shift_of(size_t(p->stream_index), p->pos);
    if (p->pts != AV_NOPTS_VALUE) p->pts += shift;
    if (p->dts != AV_NOPTS_VALUE) p->dts += shift;
}

}  // namespace engine
