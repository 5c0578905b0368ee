#pragma once
// What the containers of parts hold. A copied part keeps the clip's packets as
// they are, so its container must carry each picture and sound stream as one
// that readers know: where a muxer takes any stream (the MPEG transport stream
// writes what it has no stream type for as private data, the DVD program
// stream writes any picture as MPEG video), the streams that this engine's own
// FFmpeg reads back as written are listed here; elsewhere the muxer's header
// decides. A compressed part goes through an intermediate file whose
// container is chosen to hold every stream of the clip. One job's thread.

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/ffmpeg_owners.h"

extern "C" {
struct AVStream;
}

namespace engine {

// Picture and sound streams go into parts; data, subtitles and attachments do not.
bool goes_into_parts(const AVStream* stream);

// An output stream for the packets of `source` as they are; FFmpeg's code.
int add_copied_stream(AVFormatContext* out, const AVStream* source);

// The first stream of the clip `in` that goes into parts and that the
// part's container (`out`, set up for the part's file name) carries as no
// stream that readers know; none when the list leaves it to the header.
std::optional<unsigned> first_stream_not_carried(const AVFormatContext* out, const AVFormatContext* in);

// "making the part: {ending} files cannot hold the clip's {codec} {picture|sound} (stream {i})".
common::Error cannot_hold(const std::string& ending, const AVFormatContext* in, unsigned i);

// The header of `out` failed with `code`: names the first stream of the clip
// that the container cannot hold, found by headers of fewer streams;
// FFmpeg's message when each one can.
common::Error refused_header(const AVFormatContext* out, const AVFormatContext* in, const std::string& ending,
                             int code);

// Writes the copied packets into the part, interleaved: a header that the
// clip's container keeps outside the stream (MPEG-4 Part 2 from MP4,
// QuickTime or Matroska) goes before each key picture of a transport stream,
// as FFmpeg's "dump_extra" filter puts it, where the stream must carry it.
class PartPackets {
public:
    // For the streams of `out` as they are when its header is written.
    [[nodiscard]] static common::Result<PartPackets> for_output(AVFormatContext* out);

    // Takes the packet's data, as av_interleaved_write_frame does; FFmpeg's code.
    int write(AVPacket* packet);

private:
    PartPackets() = default;
    AVFormatContext* m_out = nullptr;  // not owned
    // By output stream; none where packets go as they are. Each filter gives
    // back every packet at once, so none waits for the end.
    std::vector<BitstreamFilterPtr> m_filters;
};

// The ending (".mkv", ".mov", ".vob") of the intermediate file of a compressed
// part of the clip `in`: the first container that holds each of its picture
// and sound streams. Where none does, "making the part: the clip's {codec}
// {picture|sound} (stream {i}) cannot be compressed", naming the stream that
// Matroska refuses: no container the user did not choose is named.
[[nodiscard]] common::Result<std::string> intermediate_ending(const AVFormatContext* in);

}  // namespace engine
