#pragma once
// Places on the mended time line of inputs whose time stamps may break
// (transport streams joined end to end). A seek by time lands by the raw
// stamps, which repeat or jump at a join; what lies before a place decides
// where it is on the mended line. The file's one full read (stream_scan.h)
// knows every key picture on that line and where a reader resuming there
// stands; reading resumes at the key picture by its byte position. One job's
// input on its own thread.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "engine/timestamps.h"

extern "C" {
struct AVFormatContext;
}

namespace engine {

struct MediaInput;

// Whether the input's format lets time stamps break, so that seeks by time can miss.
bool stamps_may_break(const AVFormatContext* input);

// Where reading resumes: the byte position of a key picture and the mender for
// the packets from there on.
struct MendedResume {
    int64_t position = 0;
    TimestampMender mender;
};

struct MendedKey {
    double time = 0;  // the key picture's mended presentation, seconds from the clip's start
    // None: read from the clip's start with a fresh mender.
    std::optional<MendedResume> resume;
};

// The last key picture of stream `picture` shown at or before `latest`
// (seconds from `start_s`) among the pictures decoded up to it, as a read of
// `input` from its start with a fresh mender finds it: from the full read of
// the file at `path` once that has passed `latest`, else (a read that failed
// or could not tell) from such a read of `input` itself. Reading resumes at
// that key picture, or where a reader could not resume there as the read
// from the start stands (no byte position, or a recording before a join
// still ending in another stream) at one before it; with `from_previous`
// always at one before it (sound stored ahead of a picture comes along).
// None when no key picture is shown by then. The error is the cause alone:
// FFmpeg's message or why the input ended early.
[[nodiscard]] common::Result<std::optional<MendedKey>> find_mended_key(const std::string& path, const MediaInput& input,
                                                                        int picture, double latest, double start_s,
                                                                        bool from_previous);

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
