#pragma once
// Time stamps of transport streams joined end to end jump back (or far ahead)
// where one recording ends and the next begins. The mender shifts each
// stream's later stamps so that it runs on from where it was, as the ffmpeg
// tool does for formats that allow such breaks; other formats pass unchanged.
// One mender per input, on the job's thread; a seek needs a new one.

#include <cstdint>
#include <vector>

extern "C" {
struct AVFormatContext;
struct AVPacket;
}

namespace engine {

struct OwnedPacket;

class TimestampMender {
public:
    explicit TimestampMender(const AVFormatContext* input);

    // Shifts the packet's pts and dts (a missing one stays missing).
    void mend(AVPacket* packet);
    void mend(OwnedPacket& packet);

private:
    void mend(int stream, int64_t& pts, int64_t& dts, int64_t duration, bool has_pts, bool has_dts);

    struct Stream {
        int64_t back = 0;     // a step back larger than this (0.1 s) is a break
        int64_t ahead = 0;    // a step ahead larger than this (10 s) is one too
        int64_t offset = 0;   // added to every stamp, in the stream's time base
        bool started = false;
        int64_t next = 0;     // the mended dts expected next
    };
    bool m_active = false;
    std::vector<Stream> m_streams;
};

}  // namespace engine
