#pragma once
// Time stamps of transport streams joined end to end jump back (or far ahead)
// where one recording ends and the next begins. The mender shifts the later
// stamps so that they run on from where they were, as the ffmpeg tool does for
// formats that allow such breaks; other formats pass unchanged. A decoding
// stamp at or before the stream's last one is a join however little it steps
// back: recordings made one after another overlap by a picture or a sound
// frame, and no file can hold decoding stamps that do not rise. Only stamps
// the file gives count: the demuxer makes up those of packets that begin
// inside another's data (several pictures or sound frames in one MPEG packet)
// from the packets before, and right after a seek it makes them up wrong (a
// program stream's key picture a few pictures late), so a made-up stamp that
// does not run on from the packet before neither is a join nor is the last
// one; and decoding stamps the demuxer fills in for pictures that carry only
// presentation stamps are held against decoding stamps alone. Each join has
// one shift for the whole input, set by the first stream to meet it (and moved
// on when another stream would still step back there), so picture and sound
// stay together even when one of them ended earlier than the other. A stream
// takes a join's shift when it meets the join itself: its last packets before
// the join keep their place. One mender per input, on the job's thread, for a
// reading from the start: readers that start elsewhere take the joins by
// byte position (join_shifts.h).

#include <cstddef>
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
    // A mender for reading on from a place where an earlier one's joins had
    // these shifts.
    TimestampMender(const AVFormatContext* input, std::vector<int64_t> shifts_us);

    // Shifts the packet's pts and dts (a missing one stays missing). False
    // when its stamps were made up out of line with the packets before (right
    // after a seek): they tell nothing of where the packet lies.
    bool mend(AVPacket* packet);
    bool mend(OwnedPacket& packet);

    // The join whose shift the stream's stamps take now (0 before any), and
    // every join's shift in microseconds, join 0's being 0. A later stream
    // may still move the last join's shift.
    size_t join_of(int stream) const;
    const std::vector<int64_t>& shifts_us() const { return m_offsets; }

private:
    bool mend(int stream, int64_t& pts, int64_t& dts, int64_t duration, bool has_pts, bool has_dts, int64_t pos);

    struct Stream {
        int num = 0;          // the stream's time base
        int den = 0;
        int64_t back = 0;     // without a dts: a step back larger than this (0.1 s) is a break
        int64_t ahead = 0;    // a step ahead larger than this (10 s) is one too
        bool started = false;
        bool decoded = false; // a packet with a decoding stamp has come since the start
        size_t join = 0;      // the joins it has met
        int64_t next = 0;     // the mended dts expected next
        int64_t last = 0;     // the largest mended dts so far (pts where a packet has none)
        int64_t last_dts = 0; // the largest mended decoding stamp so far
        int64_t step = 1;     // the last step between packets, for one without a duration
        int64_t last_pos = -1; // the byte position of its last packet that had one
    };
    bool m_active = false;
    std::vector<int64_t> m_offsets{0};  // added to the stamps after each join, in microseconds
    std::vector<Stream> m_streams;
};

}  // namespace engine
