#pragma once
// Recordings joined end to end break their time stamps where one ends and
// the next begins. The file's one full read (stream_scan.h) finds each join
// from the start and where each stream first meets it, by byte position; a
// packet read from anywhere in the file then takes the shift of the
// recording its position lies in, whatever its stamps look like. One reader's,
// on its thread.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

extern "C" {
struct AVFormatContext;
struct AVPacket;
}

namespace engine {

struct OwnedPacket;

// Where recordings joined end to end break their time stamps: from its join
// on, a stream's stamps move by the join's shift.
struct ClipJoin {
    int64_t shift_us = 0;
    std::vector<int64_t> taken_at;  // per input stream: byte position of its first packet past the join
};

// How many joins a packet of the stream at byte position pos comes after,
// as a read from the file's start finds them (so the shift it takes).
size_t join_at(const std::vector<ClipJoin>& joins, size_t stream, int64_t pos);
inline double join_shift_s(const std::vector<ClipJoin>& joins, size_t join) {
    return join == 0 ? 0.0 : double(joins[join - 1].shift_us) / 1e6;
}
// The same shift in ticks of a time base num/den; 0 for a time base that is none.
int64_t join_shift_ticks(const std::vector<ClipJoin>& joins, size_t join, int num, int den);

// The shifts of joined recordings for packets read from anywhere in the
// file, as a full read from its start found them: by each packet's stream
// and byte position. A packet without a position of its own (it began inside
// another's) takes its stream's join before it; reading that begins at byte
// `from` starts each stream in the recording that position lies in.
class JoinShifts {
public:
    JoinShifts(const AVFormatContext* input, const std::vector<ClipJoin>& joins, int64_t from = 0);
    void mend(OwnedPacket& packet);
    void mend(AVPacket* packet);

private:
    int64_t shift_of(size_t stream, int64_t pos);

    const std::vector<ClipJoin>& m_joins;
    std::vector<std::pair<int, int>> m_time_bases;
    std::vector<size_t> m_last;  // per stream, the join of its last packet (for one without a position)
};

}  // namespace engine
