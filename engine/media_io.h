#pragma once
// Reading and writing media files: the input and output bundles, owned packet
// copies, and the error wording every engine step shares. Each bundle belongs
// to one job on one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "engine/ffmpeg_owners.h"

extern "C" {
struct AVCodecContext;
struct AVRational;
}

namespace engine {

// FFmpeg's own message for a return code; a decoder's private code reads as damaged data.
std::string ffmpeg_error_text(int code);

// Damaged packets skipped one after another before a job gives up on its input.
constexpr int most_damaged_in_a_row = 1000;

// The verdict on avcodec_send_packet's code: a refused packet is skipped, as the
// ffmpeg tool does, until more than most_damaged_in_a_row come in a row; out
// of memory ends a job at once. The failure reads "{words}: {FFmpeg's message}".
[[nodiscard]] common::Result<void> skip_damaged(int code, int& damaged_in_a_row, std::string_view words);

// The code when it is not negative, else "{context}: {FFmpeg's message}".
[[nodiscard]] common::Result<int> check_ffmpeg_code(int code, std::string_view context);

// A NUL-terminated copy for FFmpeg; a text holding a NUL byte is refused.
[[nodiscard]] common::Result<std::string> ffmpeg_c_string(std::string_view text);

// The value of the first entry whose whole key matches regardless of case.
std::optional<std::string> ffmpeg_dict_get(const AVDictionary* dict, std::string_view key);

// An opened media file; copies share the one format context.
struct MediaInput {
    std::shared_ptr<AVFormatContext> context;
    int64_t bytes = 0;  // the file's size when it was opened
    // Where zeros begin that run to the file's end (a recording cut off),
    // when known: a demuxer that loses its footing there has met the end.
    int64_t data_end = -1;
    AVFormatContext* get() const { return context.get(); }
};

// Opens a file for reading (only the file protocol) and scans its streams.
// The error is FFmpeg's message alone; callers put it in their own words.
[[nodiscard]] common::Result<MediaInput> open_media_input(const std::string& path);

// The same file as `input` (even where another has taken its name since),
// opened anew to be read from its start as it was read when first opened: a
// seek to the start of an MPEG stream loses its first packets' stamps. The
// same end as `input`.
[[nodiscard]] common::Result<MediaInput> open_media_input_again(const MediaInput& input);

// Why the input ended before the file's end, for a caller that met the end:
// a read error, or the file got shorter while it was read. None when the end
// is the file's own.
std::optional<std::string> input_cut_short(const MediaInput& input);

// An owned copy of one compressed packet. pts and dts stand in for each other;
// has_pts tells a decoder whether pts is the packet's own (B-pictures need that).
struct OwnedPacket {
    std::vector<uint8_t> data;
    int64_t stream_index = 0;
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    int64_t pos = -1;  // byte position in the file, -1 when unknown
    bool key = false;
    bool has_pts = true;
    bool has_dts = true;  // false: dts stands in for a missing one
};

// The next packet with a time stamp, nothing at the end of input, or
// "reading the file: {}" (also for an end that input_cut_short explains).
[[nodiscard]] common::Result<std::optional<OwnedPacket>> read_packet(const MediaInput& input);

// The same into the caller's packet, its stamps as the demuxer gave them
// (either may be missing, not both); false at the end of input.
[[nodiscard]] common::Result<bool> read_av_packet(const MediaInput& input, AVPacket* packet);

// In the zeros after a recording that was cut off the demuxer finds no packet
// start: once reading has reached data_end, the input moves to the file's end,
// where the demuxer gives out what it still holds. True when it moved.
bool pass_zero_tail(AVFormatContext* input, int64_t data_end);

// An encoder's output packet; dts falls back to pts.
struct EncodedPacket {
    std::vector<uint8_t> data;
    int64_t pts = 0;
    int64_t dts = 0;
    bool key = false;
};

// An MP4 file being written: create, add streams, header, packets, finish.
struct MediaOutput {
    OutputPtr context;
    PacketPtr packet;
    bool header_written = false;
    AVFormatContext* get() const { return context.get(); }
};

// The muxer is "mp4" unless named ("ipod" writes .m4a sound files).
[[nodiscard]] common::Result<MediaOutput> create_media_output(const std::string& path,
                                                              const char* muxer = "mp4");

// A stream for an opened encoder; HEVC is tagged "hvc1". Gives the stream index.
[[nodiscard]] common::Result<int> add_encoder_stream(
    AVFormatContext* output, const AVCodecContext* encoder,
    const std::vector<std::pair<std::string, std::string>>& metadata);

// Writes the header with "movflags" = "+faststart" and an optional extra option.
[[nodiscard]] common::Result<void> write_media_header(
    MediaOutput& output, const std::optional<std::pair<std::string, std::string>>& extra);

// Writes one packet given in time base (num, den) into the stream.
[[nodiscard]] common::Result<void> write_media_packet(MediaOutput& output, int stream_index,
                                                      const EncodedPacket& packet, int time_base_num,
                                                      int time_base_den, int64_t duration);

// Writes the trailer when the header was written, then releases the output
// (takes ownership); a trailer failure is returned after the release.
[[nodiscard]] common::Result<void> finish_media_output(MediaOutput&& output);

// Releases the output without a trailer.
void close_media_output(MediaOutput&& output);

// The given positions, else min(fallback, tracks - 1), else 0 without tracks.
std::vector<uint32_t> side_track_positions(uint32_t tracks, const std::vector<uint32_t>& positions,
                                           uint32_t fallback);

}  // namespace engine
