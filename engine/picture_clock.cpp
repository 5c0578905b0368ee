/*
 * Takes each decoded picture's time from the decoder's stamps, else one frame after the last time
 * given, which it remembers across calls.
 */
#include "engine/picture_clock.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace engine {

std::optional<int64_t> PictureClock::time_of(const AVFrame& picture) {
    std::optional<int64_t> at;
    if (picture.best_effort_timestamp != AV_NOPTS_VALUE) {
        at = picture.best_effort_timestamp;
    } else if (picture.pts != AV_NOPTS_VALUE) {
        at = picture.pts;
    } else if (m_last) {
        at = *m_last + m_frame;
    }
    if (at) m_last = at;
    return at;
}

}  // namespace engine
