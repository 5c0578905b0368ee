#include "engine/timestamps.h"

#include <algorithm>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "engine/media_io.h"

namespace engine {

TimestampMender::TimestampMender(const AVFormatContext* input)
    : m_active(input->iformat && (input->iformat->flags & AVFMT_TS_DISCONT)) {
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVRational base = input->streams[i]->time_base;
        Stream stream;
        if (base.num > 0 && base.den > 0) {
            stream.back = av_rescale_q(AV_TIME_BASE / 10, AV_TIME_BASE_Q, base);
            stream.ahead = av_rescale_q(10 * int64_t(AV_TIME_BASE), AV_TIME_BASE_Q, base);
        }
        m_streams.push_back(stream);
    }
}

void TimestampMender::mend(AVPacket* packet) {
    mend(packet->stream_index, packet->pts, packet->dts, packet->duration, packet->pts != AV_NOPTS_VALUE,
         packet->dts != AV_NOPTS_VALUE);
}

void TimestampMender::mend(OwnedPacket& packet) {
    mend(int(packet.stream_index), packet.pts, packet.dts, packet.duration, true, true);
}

void TimestampMender::mend(int index, int64_t& pts, int64_t& dts, int64_t duration, bool has_pts, bool has_dts) {
    if (!m_active || index < 0 || size_t(index) >= m_streams.size() || (!has_pts && !has_dts)) return;
    Stream& s = m_streams[size_t(index)];
    if (s.ahead == 0) return;  // no usable time base
    const int64_t at = (has_dts ? dts : pts) + s.offset;
    if (s.started) {
        const int64_t step = at - s.next;
        if (step < -s.back || step > s.ahead) s.offset -= step;
    }
    if (has_pts) pts += s.offset;
    if (has_dts) dts += s.offset;
    s.started = true;
    s.next = (has_dts ? dts : pts) + std::max<int64_t>(duration, 0);
}

}  // namespace engine
