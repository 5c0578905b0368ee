#pragma once
// Reading an MPEG program or transport stream from a place in it, for the
// jobs that do not read it whole (cuts, stills). Such a stream has no index,
// and its stamps may break where recordings were joined end to end; the
// demuxer also makes up the stamps of pictures that begin inside another's
// packet, and right after a seek it makes them up wrong. Nothing read after
// a seek is judged by its stamps here: the file's one full read
// (stream_scan.h) is the index. It tells which key picture is shown at or
// before a point, where a reader must start so that the demuxer gives that
// key picture the stamps a read from the file's start gives it (checked by
// reading there), and where each join lies by byte position. A file without
// joins is read with FFmpeg's own stamps; in a joined one each packet takes
// the shift of the recording its byte position lies in. One job's input on
// its own thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/join_shifts.h"
#include "engine/timestamps.h"

extern "C" {
struct AVFormatContext;
struct AVPacket;
}

namespace engine {

struct MediaInput;
struct OwnedPacket;
class StreamScan;

// Whether the input's format lets time stamps break, so that seeks by time can miss.
bool stamps_may_break(const AVFormatContext* input);

// Where a reading starts that meets a key picture as a read from the file's
// start meets it.
struct KeyStart {
    double time = 0;         // the key picture's presentation, seconds from the clip's start, joins mended
    int64_t position = -1;   // where to read from; -1: a fresh input from its start
    // The key picture's packet as read from the start, to know it by when met.
    int64_t dts = 0;         // its decoding stamp (its presentation stamp when it has none)
    int64_t pts = 0;         // its presentation stamp, when own_pts
    bool own_pts = false;
    int64_t pos = -1;        // its own byte position; -1: it began inside another packet
    int64_t before = -1;     // it comes at or after the MPEG packet at this byte position
    int64_t after = -1;      // and no later than the one at this position; -1: the last
};

// Knows the key picture of a KeyStart among the picture stream's packets as
// read from its position (stamps as read, not yet mended).
class KeyWatch {
public:
    explicit KeyWatch(const KeyStart& start) : m_start(start) {}
    // The packet of the picture stream is the key picture.
    bool met(const AVPacket* packet);
    // A packet of the picture stream has been read past where the key lies.
    bool passed() const { return m_passed; }

private:
    KeyStart m_start;
    bool m_before_seen = false;
    bool m_passed = false;
};

// The last key picture of stream `picture` shown at or before `latest`
// (seconds from `start_s`) among the pictures decoded up to it, as a read of
// the file at `path` from its start finds it, and where a reading of `input`
// meets it so: its own position in a transport stream, else a group of
// pictures or more before it (the demuxer's made-up stamps have settled by
// then), checked by reading there; from the start where none passes. With
// `sound`, the reading also meets the sound stored ahead of the picture that
// plays from it on. None when no key picture is shown by then. Moves the
// input's read position; when the answer has a position, the input stands
// there. The error is the cause alone: FFmpeg's message or why the input
// ended early.
[[nodiscard]] common::Result<std::optional<KeyStart>> find_key_start(const std::string& path, MediaInput& input,
                                                                      int picture, double latest, double start_s,
                                                                      bool sound);

// Stamps of the packets of a reading that starts at byte `from` (-1: the
// file's start), on the one mended time line of the file: each packet takes
// the shift of the recording its byte position lies in, by the full read's
// joins, waiting for the full read to pass it so that every join up to it is
// known. A shift stands for the whole recording, even where the full read
// moved it when a later stream met the join. Inputs of other formats pass
// unchanged.
class MendedReading {
public:
    // A reading of `input` (the file at `path`) from byte `from`.
    static MendedReading of(const std::string& path, const MediaInput& input, int64_t from);
    MendedReading(MendedReading&&) noexcept;
    MendedReading& operator=(MendedReading&&) noexcept;
    ~MendedReading();

    // Mends the packet's stamps (either may be missing).
    void mend(AVPacket* packet);
    void mend(OwnedPacket& packet);

private:
    struct State;
    explicit MendedReading(std::unique_ptr<State> state);
    std::unique_ptr<State> m;
};

// Where the mended time line of `input` ends (seconds from `start_s`: the
// end of the last picture shown and of the last sound), from the full read
// of the file at `path`, which is waited for only until it has passed
// `bound`: infinity once it has, as the end lies beyond. With `unbroken`,
// also only until it has passed that point without meeting a join: none
// then, as the container's own length stands for stamps that run on. None
// also when the full read cannot tell (it failed, or the input is of another
// kind).
std::optional<double> mended_end(const std::string& path, const MediaInput& input, double bound, double start_s,
                                 std::optional<double> unbroken = std::nullopt);

// Moves the input to a byte position found above; FFmpeg's code.
int seek_to_position(AVFormatContext* input, int64_t position);

}  // namespace engine
