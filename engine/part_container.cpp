#include "engine/part_container.h"

#include <cerrno>
#include <fmt/format.h>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "engine/fd_io.h"
#include "engine/media_io.h"

namespace engine {
namespace {

// FFmpeg's filter that puts a stream's out-of-band header before its key pictures.
constexpr const char* header_filter = "dump_extra";

// MPEG-4 Part 2 keeps its header (the VOL) outside the stream in MP4,
// QuickTime and Matroska; a transport stream's reader finds it only in the stream.
bool needs_header_in_stream(const AVOutputFormat* format, const AVCodecParameters* par) {
    return std::string_view(format->name) == "mpegts" && par->codec_id == AV_CODEC_ID_MPEG4 &&
           par->extradata_size > 0;
}

// The codecs that a transport stream carries as streams that this FFmpeg
// reads back, found by writing each and reading it again. FFmpeg writes the
// Blu-ray kind for ".m2ts", where only Blu-ray's codecs get stream types:
// MPEG-1 pictures and AAC are still known there by their contents, MPEG
// audio, AAC in LATM and MPEG-4 pictures are not. DTS outside Blu-ray gets a
// stream type that only readers which guess by contents know.
bool transport_stream_carries(const AVCodecParameters* par, bool blu_ray) {
    switch (par->codec_id) {
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
    case AV_CODEC_ID_OPUS:
        return true;
    case AV_CODEC_ID_MPEG4:
        return !blu_ray && (par->extradata_size == 0 || av_bsf_get_by_name(header_filter));
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC_LATM:
        return !blu_ray;
    case AV_CODEC_ID_DTS:
    case AV_CODEC_ID_PCM_BLURAY:
        return blu_ray;
    default:
        return false;
    }
}

// The DVD program stream takes any picture, but only MPEG pictures come back
// as what they were.
bool program_stream_carries(const AVCodecParameters* par) {
    switch (par->codec_id) {
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_PCM_DVD:
        return true;
    default:
        return false;
    }
}

// Whether a file of `format` named `url` carries the stream where its muxer takes any.
bool carries(const AVOutputFormat* format, const char* url, const AVCodecParameters* par) {
    const std::string_view muxer = format->name;
    // FFmpeg picks the Blu-ray kind by the file's ending.
    if (muxer == "mpegts") return transport_stream_carries(par, url && av_match_ext(url, "m2ts"));
    if (muxer == "vob") return program_stream_carries(par);
    return true;
}

// The first stream of the clip that goes into parts and that a file of
// `format` named `url` does not carry.
std::optional<unsigned> first_not_carried(const AVOutputFormat* format, const char* url, const AVFormatContext* in) {
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        if (goes_into_parts(in->streams[i]) && !carries(format, url, in->streams[i]->codecpar)) return i;
    }
    return std::nullopt;
}

// Header trials write into nothing: every write is taken and dropped.
int write_nowhere(void*, uint8_t*, int size) { return size; }
int64_t seek_nowhere(void*, int64_t offset, int whence) {
    return whence == SEEK_SET ? offset : AVERROR(ENOSYS);
}

// Whether `format` takes a header for the clip's streams that go into parts, up to and including `last`.
bool header_takes(const AVOutputFormat* format, const AVFormatContext* in, unsigned last) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, format, nullptr, nullptr) < 0 || !raw) return true;
    OutputPtr trial(raw);
    av_dict_copy(&raw->metadata, in->metadata, 0);
    for (unsigned i = 0; i <= last && i < in->nb_streams; ++i) {
        if (goes_into_parts(in->streams[i]) && add_copied_stream(raw, in->streams[i]) < 0) return true;
    }
    constexpr int buffer_bytes = 4096;
    auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_bytes));
    AVIOContext* io = buffer ? avio_alloc_context(buffer, buffer_bytes, 1, nullptr, nullptr, write_nowhere, seek_nowhere)
                             : nullptr;
    if (!io) {
        av_free(buffer);
        return true;
    }
    raw->pb = io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    const bool taken = avformat_write_header(raw, nullptr) >= 0;
    trial.reset();
    free_io(io);
    return taken;
}

// The first stream of the clip that goes into parts and that the header of
// `format` refuses, by headers of fewer streams.
std::optional<unsigned> first_refused_by_header(const AVOutputFormat* format, const AVFormatContext* in) {
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        if (goes_into_parts(in->streams[i]) && !header_takes(format, in, i)) return i;
    }
    return std::nullopt;
}

// "{codec} picture" or "{codec} sound".
std::string stream_words(const AVFormatContext* in, unsigned i) {
    const AVCodecParameters* par = in->streams[i]->codecpar;
    return fmt::format("{} {}", avcodec_get_name(par->codec_id),
                       par->codec_type == AVMEDIA_TYPE_VIDEO ? "picture" : "sound");
}

// Time bases the muxer can take: MXF counts pictures in frames of the picture
// rate and refuses a clock such as 90 kHz; other muxers get the source's own.
AVRational output_time_base(const AVFormatContext* out, const AVStream* source) {
    if (source->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && std::string_view(out->oformat->name) == "mxf") {
        const AVRational rate = source->avg_frame_rate.num > 0 ? source->avg_frame_rate : source->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) return av_inv_q(rate);
    }
    return source->time_base;
}

}  // namespace

bool goes_into_parts(const AVStream* stream) {
    const AVMediaType type = stream->codecpar->codec_type;
    return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
}

int add_copied_stream(AVFormatContext* out, const AVStream* source) {
    AVStream* stream = avformat_new_stream(out, nullptr);
    if (!stream) return AVERROR(ENOMEM);
    const int code = avcodec_parameters_copy(stream->codecpar, source->codecpar);
    if (code < 0) return code;
    stream->codecpar->codec_tag = 0;                  // the container picks its own
    stream->avg_frame_rate = source->avg_frame_rate;  // a timecode track needs the rate
    stream->time_base = output_time_base(out, source);
    return 0;
}

std::optional<unsigned> first_stream_not_carried(const AVFormatContext* out, const AVFormatContext* in) {
    return first_not_carried(out->oformat, out->url, in);
}

common::Error cannot_hold(const std::string& ending, const AVFormatContext* in, unsigned i) {
    return common::fail("making the part",
                        fmt::format("{} files cannot hold the clip's {} (stream {})", ending, stream_words(in, i), i));
}

common::Error refused_header(const AVFormatContext* out, const AVFormatContext* in, const std::string& ending,
                             int code) {
    if (auto refused = first_refused_by_header(out->oformat, in)) return cannot_hold(ending, in, *refused);
    return common::fail("making the part", ffmpeg_error_text(code));
}

common::Result<PartPackets> PartPackets::for_output(AVFormatContext* out) {
    PartPackets packets;
    packets.m_out = out;
    packets.m_filters.resize(out->nb_streams);
    for (unsigned i = 0; i < out->nb_streams; ++i) {
        const AVStream* stream = out->streams[i];
        if (!needs_header_in_stream(out->oformat, stream->codecpar)) continue;
        const AVBitStreamFilter* kind = av_bsf_get_by_name(header_filter);
        if (!kind) return common::fail("making the part", ffmpeg_error_text(AVERROR_BSF_NOT_FOUND));
        AVBSFContext* raw = nullptr;
        int code = av_bsf_alloc(kind, &raw);
        if (code < 0) return common::fail("making the part", ffmpeg_error_text(code));
        BitstreamFilterPtr filter(raw);
        code = avcodec_parameters_copy(raw->par_in, stream->codecpar);
        if (code >= 0) {
            raw->time_base_in = stream->time_base;
            code = av_bsf_init(raw);
        }
        if (code < 0) return common::fail("making the part", ffmpeg_error_text(code));
        packets.m_filters[i] = std::move(filter);
    }
    return packets;
}

int PartPackets::write(AVPacket* packet) {
    const auto index = size_t(packet->stream_index);
    AVBSFContext* filter = index < m_filters.size() ? m_filters[index].get() : nullptr;
    if (!filter) return av_interleaved_write_frame(m_out, packet);
    int code = av_bsf_send_packet(filter, packet);  // takes the packet's data
    if (code < 0) {
        av_packet_unref(packet);
        return code;
    }
    while ((code = av_bsf_receive_packet(filter, packet)) >= 0) {
        code = av_interleaved_write_frame(m_out, packet);
        if (code < 0) return code;
    }
    return code == AVERROR(EAGAIN) ? 0 : code;
}

common::Result<std::string> intermediate_ending(const AVFormatContext* in) {
    struct Kind {
        const char* muxer;
        const char* demuxer;  // the preview maker reads the file back
        const char* ending;
    };
    // Matroska holds nearly every codec; the DVD program stream holds DVDs' LPCM.
    constexpr Kind kinds[] = {{"matroska", "matroska", ".mkv"}, {"mov", "mov", ".mov"}, {"vob", "mpeg", ".vob"}};
    std::optional<unsigned> refused;  // by the first kind this FFmpeg has
    for (const Kind& kind : kinds) {
        const AVOutputFormat* format = av_guess_format(kind.muxer, nullptr, nullptr);
        if (!format || !av_find_input_format(kind.demuxer)) continue;
        const std::optional<unsigned> first = first_not_carried(format, nullptr, in);
        if (!first && header_takes(format, in, in->nb_streams)) return std::string(kind.ending);
        if (!refused) refused = first ? first : first_refused_by_header(format, in);
    }
    if (!refused) return common::fail("making the part", ffmpeg_error_text(AVERROR_MUXER_NOT_FOUND));
    return common::fail("making the part",
                        fmt::format("the clip's {} (stream {}) cannot be compressed", stream_words(in, *refused), *refused));
}

}  // namespace engine
