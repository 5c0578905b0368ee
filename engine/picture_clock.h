#pragma once
// When decoded pictures are shown. Every job that decodes pictures (stills,
// previews, proxies, playback segments) times them here, so that a picture
// whose packet carried no presentation stamp shows at the same time in each.

#include <cstdint>
#include <optional>

extern "C" {
struct AVFrame;
}

namespace engine {

class PictureClock {
public:
    // frame_ticks: one picture's length in the stream's time base (at least 1 is used).
    explicit PictureClock(int64_t frame_ticks) : m_frame(frame_ticks > 0 ? frame_ticks : 1) {}

    // The picture's time in the stream's time base: the decoder's best-effort
    // stamp (an MPEG reference picture without a presentation stamp is shown
    // when the next one is decoded, whose decoding stamp the decoder gives
    // it), else its own stamp, else one picture after the picture before (the
    // last reference picture of a stream comes out last with neither). None
    // while no picture before had a time.
    std::optional<int64_t> time_of(const AVFrame& picture);

private:
    int64_t m_frame;
    std::optional<int64_t> m_last;
};

}  // namespace engine
