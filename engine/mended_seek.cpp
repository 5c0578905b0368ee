#include "engine/mended_seek.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "engine/ffmpeg_owners.h"
#include "engine/media_io.h"

namespace engine {

bool stamps_may_break(const AVFormatContext* input) {
    return input->iformat && (input->iformat->flags & AVFMT_TS_DISCONT);
}

common::Result<std::optional<MendedKey>> find_mended_key(const MediaInput& input, int picture, double latest,
                                                         double start_s, bool from_previous) {
    AVFormatContext* in = input.get();
    const double tick = av_q2d(in->streams[picture]->time_base);
    TimestampMender mender(in);
    PacketPtr packet(av_packet_alloc());
    if (!packet) return common::fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    std::optional<MendedKey> chosen;
    std::optional<MendedResume> at_key;  // reading resumes at the chosen key picture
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
        if ((p->flags & AV_PKT_FLAG_KEY) && shown <= latest) {
            // Taken after mending: the key picture may be the first after a join.
            std::optional<MendedResume> here;
            if (p->pos >= 0) here = MendedResume{p->pos, mender.resumed(picture)};
            const std::optional<MendedResume> before = std::move(at_key);
            at_key = here;
            // Without a byte position, reading starts over from the clip's start.
            chosen = MendedKey{shown, from_previous ? before : here};
        }
        av_packet_unref(p);
    }
    return chosen;
}

int seek_to_position(AVFormatContext* input, int64_t position) {
    return av_seek_frame(input, -1, position, AVSEEK_FLAG_BYTE);
}

}  // namespace engine
