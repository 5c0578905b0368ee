/*
 * Opens media inputs over descriptors this code opened itself, reads packets past limited damage,
 * and writes outputs. Each input's I/O is bounded to the byte size seen at open, so
 * input_cut_short can later tell an honest end of file from a read error or a file that shrank.
 * read_packet and read_av_packet skip damaged data up to most_damaged_in_a_row in a row and step
 * over data past data_end. Writing is a fixed order: create_media_output, add_encoder_stream for
 * each stream, write_media_header, write_media_packet, and then finish_media_output, or
 * close_media_output to give up.
 */
#include "engine/media_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "common/read_file.h"
#include "common/text.h"
#include "engine/fd_io.h"
#include "engine/ffmpeg.h"

namespace engine {

std::string ffmpeg_error_text(int code) {
    char message[256] = {};
    if (av_strerror(code, message, sizeof message) >= 0) return common::lossy_utf8(message);
    // The AC-3 and AAC decoders answer a damaged frame header with codes of their
    // own (-0x1030c0a .. -0x7030c0a) that av_strerror does not know.
    if (code < 0 && (uint32_t(-int64_t(code)) & 0x00ffffffu) == 0x030c0au) {
        // Such a code is reported as invalid data, and the decoder's own number is kept in the
        // text.
        return fmt::format("{} (decoder code {})", ffmpeg_error_text(AVERROR_INVALIDDATA), code);
    }
    return fmt::format("FFmpeg error {}", code);
}

// A non-negative code passes through as the value, so a count that FFmpeg returns reaches the
// caller.
common::Result<int> check_ffmpeg_code(int code, std::string_view context) {
    if (code >= 0) return code;
    return common::fail(context, ffmpeg_error_text(code));
}

// Counts failures in a row. Success or EAGAIN resets the count to 0. Out of memory fails at once.
// Any other error fails only once the count goes past most_damaged_in_a_row, so with a limit of N,
// the N+1th damaged result in a row fails.
common::Result<void> skip_damaged(int code, int& damaged_in_a_row, std::string_view words) {
    if (code >= 0 || code == AVERROR(EAGAIN)) {
        damaged_in_a_row = 0;
        return {};
    }
    if (code == AVERROR(ENOMEM) || ++damaged_in_a_row > most_damaged_in_a_row) {
        return common::fail(words, ffmpeg_error_text(code));
    }
    return {};
}

// FFmpeg takes C strings, which end at the first NUL. A text holding one is refused, so it is
// never cut short without notice.
common::Result<std::string> ffmpeg_c_string(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return common::fail("the text holds a NUL byte");
    }
    return std::string(text);
}

std::optional<std::string> ffmpeg_dict_get(const AVDictionary* dict, std::string_view key) {
    // A key holding a NUL finds nothing.
    auto name = ffmpeg_c_string(key);
    if (!name) return std::nullopt;
    // Without AV_DICT_MATCH_CASE or AV_DICT_IGNORE_SUFFIX: whole key, any case.
    const AVDictionaryEntry* entry = av_dict_get(dict, name->c_str(), nullptr, 0);
    if (!entry) return std::nullopt;
    return common::lossy_utf8(entry->value);
}

namespace {

// Opens the input over an open descriptor of a regular file (taken over),
// reading it up to `limit` bytes.
common::Result<MediaInput> open_over(common::OwnedFd file, const std::string& path, int64_t limit) {
    // What is written to the file after this is not read: a recording
    // appended while a clip plays is not part of it.
    AVIOContext* io = make_fd_io(file.get(), false, limit);
    if (!io) return common::fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    (void)file.release();  // the I/O owns the descriptor from here on
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        free_fd_io(io);
        return common::fail(ffmpeg_error_text(AVERROR(ENOMEM)));
    }
    raw->pb = io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name still guides probing by extension; no protocol is ever opened.
    Dictionary options;
    av_dict_set(options.address(), "protocol_whitelist", "file", 0);
    int code = avformat_open_input(&raw, path.c_str(), nullptr, options.address());
    if (code < 0) {
        free_fd_io(io);  // a failed open frees the context, never custom I/O
        return common::fail(ffmpeg_error_text(code));
    }
    InputPtr context(raw);
    code = avformat_find_stream_info(context.get(), nullptr);
    // Stream probing may read far into the file; its failure ends the open like a failed open
    // would.
    if (code < 0) return common::fail(ffmpeg_error_text(code));
    // The shared context closes through CloseInput when its last holder drops it, and the byte
    // limit goes with the input for later checks.
    return MediaInput{std::shared_ptr<AVFormatContext>(context.release(), CloseInput{}), limit};
}

}  // namespace

common::Result<MediaInput> open_media_input(const std::string& path) {
    // A NUL would cut the path short at the system call, so it is refused as an invalid argument.
    if (path.find('\0') != std::string::npos) return common::fail(ffmpeg_error_text(AVERROR(EINVAL)));
    // Opened here, not by FFmpeg: without waiting (a named pipe would hold the
    // job for ever) and only a regular file (a device could be read for ever).
    common::OwnedFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return common::fail(ffmpeg_error_text(AVERROR(errno)));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return common::fail(ffmpeg_error_text(AVERROR(errno)));
    if (!S_ISREG(status.st_mode)) return common::fail("not a regular file");
    // The size at this moment becomes the read limit, so bytes appended later are never read.
    return open_over(std::move(file), path, int64_t(status.st_size));
}

// Makes a second reader of the same file with its own position. It needs an input opened here over
// custom I/O; any other input is an invalid argument.
common::Result<MediaInput> open_media_input_again(const MediaInput& input) {
    const AVFormatContext* format = input.get();
    if (!format || !format->pb || !(format->flags & AVFMT_FLAG_CUSTOM_IO))
        return common::fail(ffmpeg_error_text(AVERROR(EINVAL)));
    // The same open file, with a read position of its own.
    const std::string same = "/proc/self/fd/" + std::to_string(fd_io_descriptor(format->pb->opaque));
    common::OwnedFd file(::open(same.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return common::fail(ffmpeg_error_text(AVERROR(errno)));
    // The same byte limit applies, and data_end is copied because open_over leaves it unset.
    MediaInput again = TRY(open_over(std::move(file), format->url ? format->url : "", input.bytes));
    again.data_end = input.data_end;
    return again;
}

std::optional<std::string> input_cut_short(const MediaInput& input) {
    const AVFormatContext* format = input.get();
    if (!format || !format->pb) return std::nullopt;
    // The I/O keeps the first read error; the demuxer may still answer "end of file".
    if (format->pb->error < 0 && format->pb->error != AVERROR_EOF) return ffmpeg_error_text(format->pb->error);
    struct stat status {};
    // A file now shorter than at open means bytes the demuxer expected were missing, and not that
    // the data truly ended.
    if ((format->flags & AVFMT_FLAG_CUSTOM_IO) && ::fstat(fd_io_descriptor(format->pb->opaque), &status) == 0 &&
        int64_t(status.st_size) < input.bytes) {
        return "the file got shorter while it was read";
    }
    return std::nullopt;
}

// Once reading has reached data_end and the demuxer still errs, jumps to the file's size so that
// the next read answers end of file. Example: data_end 1000 with the position at 1200 seeks to the
// end and returns true. A negative data_end, a position before it, or an end already met returns
// false.
bool pass_zero_tail(AVFormatContext* input, int64_t data_end) {
    if (data_end < 0 || avio_tell(input->pb) < data_end || avio_feof(input->pb)) return false;
    const int64_t size = avio_size(input->pb);
    return size >= 0 && avio_seek(input->pb, size, SEEK_SET) >= 0;
}

common::Result<bool> read_av_packet(const MediaInput& input, AVPacket* packet) {
    int damaged = 0;
    for (;;) {
        int code = av_read_frame(input.get(), packet);
        if (code == AVERROR_EOF) {
            if (auto cause = input_cut_short(input)) return common::fail("reading the file", *cause);
            return false;
        }
        // The zero tail is stepped over before damage is counted, so those errors never use up the
        // allowance.
        if ((code == AVERROR_INVALIDDATA || code == AVERROR(EAGAIN)) && pass_zero_tail(input.get(), input.data_end))
            continue;
        // The demuxer resynchronises after damaged data, as the ffmpeg tool relies on.
        if (code == AVERROR_INVALIDDATA && ++damaged <= most_damaged_in_a_row) continue;
        if (code < 0) return common::fail("reading the file", ffmpeg_error_text(code));
        // A packet with neither stamp cannot be placed in time; unref frees its data so the packet
        // can be read into again.
        if (packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE) {
            av_packet_unref(packet);
            continue;
        }
        return true;
    }
}

common::Result<std::optional<OwnedPacket>> read_packet(const MediaInput& input) {
    PacketPtr packet(av_packet_alloc());
    if (!packet) return common::fail("reading the file", ffmpeg_error_text(AVERROR(ENOMEM)));
    if (!TRY(read_av_packet(input, packet.get()))) return std::nullopt;
    OwnedPacket owned;
    if (packet->data && packet->size > 0) owned.data.assign(packet->data, packet->data + packet->size);
    owned.stream_index = packet->stream_index;
    // Each missing stamp takes the other's value, and has_pts and has_dts record which one was
    // real. Example: a pts that is none with a dts of 90 gives pts 90 and has_pts false.
    owned.pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    owned.has_pts = packet->pts != AV_NOPTS_VALUE;
    owned.dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    owned.has_dts = packet->dts != AV_NOPTS_VALUE;
    owned.duration = packet->duration;
    owned.pos = packet->pos;
    owned.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    return owned;
}

// Here FFmpeg opens the path itself through avio_open, unlike the descriptor-based overload in
// job_file.h.
common::Result<MediaOutput> create_media_output(const std::string& path, const char* muxer) {
    std::string text = TRY(ffmpeg_c_string(common::lossy_utf8(path)));
    AVFormatContext* raw = nullptr;
    TRY(check_ffmpeg_code(avformat_alloc_output_context2(&raw, nullptr, muxer, text.c_str()),
                          "making the file"));
    MediaOutput output{OutputPtr(raw), PacketPtr(av_packet_alloc()), false};
    if (!output.packet) return common::fail("making the file", ffmpeg_error_text(AVERROR(ENOMEM)));
    TRY(check_ffmpeg_code(avio_open(&output.context->pb, text.c_str(), AVIO_FLAG_WRITE),
                          "creating the file"));
    return output;
}

common::Result<int> add_encoder_stream(AVFormatContext* output, const AVCodecContext* encoder,
                                       const std::vector<std::pair<std::string, std::string>>& metadata) {
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (!stream) return common::fail("stream parameters", ffmpeg_error_text(AVERROR(ENOMEM)));
    TRY(check_ffmpeg_code(avcodec_parameters_from_context(stream->codecpar, encoder),
                          "stream parameters"));
    // The muxer may change the stream's time base when the header is written, which is why
    // write_media_packet rescales into the stream's time base and not the encoder's.
    stream->time_base = encoder->time_base;
    stream->avg_frame_rate = encoder->framerate;
    if (encoder->codec_id == AV_CODEC_ID_HEVC) {
        stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');  // what Apple players want
    }
    for (const auto& [key, value] : metadata) {
        // A NUL in any key or value fails the whole call, possibly after earlier pairs were set.
        std::string k = TRY(ffmpeg_c_string(key));
        std::string v = TRY(ffmpeg_c_string(value));
        av_dict_set(&stream->metadata, k.c_str(), v.c_str(), 0);
    }
    return stream->index;
}

common::Result<void> write_media_header(MediaOutput& output,
                                        const std::optional<std::pair<std::string, std::string>>& extra) {
    Dictionary options;
    // Faststart is always asked for. An extra option with the key movflags replaces it.
    av_dict_set(options.address(), "movflags", "+faststart", 0);
    if (extra) {
        std::string k = TRY(ffmpeg_c_string(extra->first));
        std::string v = TRY(ffmpeg_c_string(extra->second));
        av_dict_set(options.address(), k.c_str(), v.c_str(), 0);
    }
    TRY(check_ffmpeg_code(avformat_write_header(output.get(), options.address()),
                          "writing the file's header"));
    output.header_written = true;
    return {};
}

common::Result<void> write_media_packet(MediaOutput& output, int stream_index, const EncodedPacket& packet,
                                        int time_base_num, int time_base_den, int64_t duration) {
    AVPacket* out = output.packet.get();
    av_packet_unref(out);
    // The caller's bytes are copied into a fresh buffer of FFmpeg's in the one packet the output
    // reuses, so the EncodedPacket stays the caller's.
    TRY(check_ffmpeg_code(av_new_packet(out, static_cast<int>(packet.data.size())), "writing"));
    if (!packet.data.empty()) std::memcpy(out->data, packet.data.data(), packet.data.size());
    out->pts = packet.pts;
    out->dts = packet.dts;
    out->duration = duration;
    out->stream_index = stream_index;
    if (packet.key) out->flags |= AV_PKT_FLAG_KEY;
    AVStream* stream = output.get()->streams[stream_index];
    // Stamps and duration go from the caller's time base num/den to the stream's.
    av_packet_rescale_ts(out, AVRational{time_base_num, time_base_den}, stream->time_base);
    int code = av_interleaved_write_frame(output.get(), out);
    av_packet_unref(out);
    TRY(check_ffmpeg_code(code, "writing"));
    return {};
}

// The trailer is written only after a header, and the output is closed whether or not the trailer
// succeeds; only then is the trailer's code reported.
common::Result<void> finish_media_output(MediaOutput&& output) {
    MediaOutput owned = std::move(output);
    int code = 0;
    if (owned.header_written) code = av_write_trailer(owned.get());
    close_media_output(std::move(owned));
    TRY(check_ffmpeg_code(code, "finishing the file"));
    return {};
}

void close_media_output(MediaOutput&& output) {
    MediaOutput owned = std::move(output);
    // The packet is freed before the context.
    owned.packet.reset();
    owned.context.reset();
}

// Given positions win. With no tracks the answer is {0}; otherwise it is the fallback clamped to
// the last track. Example: 3 tracks and fallback 5 give {2}.
std::vector<uint32_t> side_track_positions(uint32_t tracks, const std::vector<uint32_t>& positions,
                                           uint32_t fallback) {
    if (!positions.empty()) return positions;
    if (tracks == 0) return {0};
    return {std::min(fallback, tracks - 1)};
}

}  // namespace engine
