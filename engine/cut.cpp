#include "engine/cut.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "engine/ffmpeg.h"
#include "engine/media_io.h"
#include "engine/preview.h"

namespace engine {
namespace {

struct CopiedStream {
    bool copied = false;
    int output_index = -1;
    AVRational time_base{0, 1};
    bool finished = false;
};

// Whole microseconds, held at the largest 64-bit value.
int64_t seek_target(double seconds) {
    double micro = std::trunc(std::max(seconds, 0.0) * 1'000'000.0);
    if (micro >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    return int64_t(micro);
}

int64_t round_half_away(double value) {
    double r = std::round(value);
    if (!(r > -9.2233720368547758e18)) return std::numeric_limits<int64_t>::min();
    if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    return int64_t(r);
}

// This FFmpeg may lack Matroska; QuickTime carries every codec a camera writes too.
const char* intermediate_ending() {
    return av_guess_format("matroska", nullptr, nullptr) && av_find_input_format("matroska") ? "mkv" : "mov";
}

// Seeks over all streams to the last position at or before `seconds` from the clip's start.
int seek_to(AVFormatContext* in, double seconds, int64_t start) {
    const int64_t target = seek_target(seconds);
    const int64_t at = target > std::numeric_limits<int64_t>::max() - std::max<int64_t>(start, 0) ? target : target + start;
    return avformat_seek_file(in, -1, std::numeric_limits<int64_t>::min(), at, at, 0);
}

// Seconds from the clip's start of the first key picture read from here; none at the end.
std::optional<double> first_key_picture(AVFormatContext* in, int picture, double start_s, AVPacket* p) {
    const double tick = av_q2d(in->streams[picture]->time_base);
    while (av_read_frame(in, p) >= 0) {
        const int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
        const bool key = p->stream_index == picture && (p->flags & AV_PKT_FLAG_KEY) && ts != AV_NOPTS_VALUE;
        av_packet_unref(p);
        if (key) return double(ts) * tick - start_s;
    }
    return std::nullopt;
}

}  // namespace

std::string cut_intermediate_path() {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    return (folder / fmt::format("qf-part-{}.{}", getpid(), intermediate_ending())).string();
}

common::Result<void> copy_part(const std::string& clip, const std::string& destination, double in_point,
                               double out_point) {
    if (auto off = engine_off_error()) return common::fail(*off);
    if (!(out_point > in_point)) return common::fail("The out point has to come after the in point.");

    auto opened = open_media_input(clip);
    if (!opened) return common::fail("opening the clip", opened.error());
    MediaInput input = std::move(*opened);
    AVFormatContext* in = input.get();

    auto named = ffmpeg_c_string(destination);
    if (!named) return common::fail("making the part", named.error());
    const std::string& path = *named;
    AVFormatContext* raw = nullptr;
    int code = avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str());
    if (code < 0 || !raw) return common::fail("making the part", ffmpeg_error_text(code < 0 ? code : AVERROR(ENOMEM)));
    OutputPtr output(raw);
    AVFormatContext* out = output.get();
    if (!(out->oformat->flags & AVFMT_NOFILE)) {
        // Only a plain file: a name must never reach another protocol.
        Dictionary options;
        av_dict_set(options.address(), "protocol_whitelist", "file", 0);
        code = avio_open2(&out->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, options.address());
        if (code < 0) return common::fail("making the part", ffmpeg_error_text(code));
    }

    std::vector<CopiedStream> streams(in->nb_streams);
    int copied = 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* source = in->streams[i];
        const AVMediaType type = source->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
        AVStream* stream = avformat_new_stream(out, nullptr);
        if (!stream) return common::fail("making the part", ffmpeg_error_text(AVERROR(ENOMEM)));
        code = avcodec_parameters_copy(stream->codecpar, source->codecpar);
        if (code < 0) return common::fail("making the part", ffmpeg_error_text(code));
        stream->codecpar->codec_tag = 0;  // the container picks its own
        stream->avg_frame_rate = source->avg_frame_rate;  // a timecode track needs the rate
        streams[i] = CopiedStream{true, copied++, source->time_base, false};
    }
    if (copied == 0) return common::fail("This clip has no picture or sound to cut.");
    av_dict_copy(&out->metadata, in->metadata, 0);
    code = avformat_write_header(out, nullptr);
    if (code < 0) return common::fail("making the part", ffmpeg_error_text(code));

    // Points count from the clip's start: transport streams begin at 1.4 s or later.
    const int64_t start = in->start_time != AV_NOPTS_VALUE ? in->start_time : 0;
    const double start_s = double(start) / 1'000'000.0;
    PacketPtr packet(av_packet_alloc());
    if (!packet) return common::fail("reading the clip", ffmpeg_error_text(AVERROR(ENOMEM)));
    int picture = -1;
    for (unsigned i = 0; i < in->nb_streams && picture < 0; ++i) {
        if (streams[i].copied && in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) picture = int(i);
    }
    // The part starts at this key picture (seconds from the clip's start); what lies before it is left out.
    std::optional<double> key_time;
    if (seek_target(in_point) >= 1) {
        double seek_s = in_point;
        code = seek_to(in, seek_s, start);
        if (code < 0) return common::fail("finding the in point", ffmpeg_error_text(code));
        if (picture >= 0) {
            // Transport streams land on any picture, not on a key picture: look
            // further back until the first key picture comes at or before the in point.
            for (double back = 1;; back *= 2) {
                key_time = first_key_picture(in, picture, start_s, packet.get());
                if ((key_time && *key_time <= in_point + 0.001) || seek_s <= 0) break;
                seek_s = std::max(in_point - back, 0.0);
                code = seek_to(in, seek_s, start);
                if (code < 0) return common::fail("finding the in point", ffmpeg_error_text(code));
            }
            code = seek_to(in, seek_s, start);
            if (code < 0) return common::fail("finding the in point", ffmpeg_error_text(code));
        }
    }

    std::optional<double> offset = key_time;  // time of the first packet written
    bool key_seen = !key_time;
    int finished = 0;
    uint64_t written = 0;
    for (;;) {
        code = av_read_frame(in, packet.get());
        if (code == AVERROR_EOF) break;
        if (code < 0) return common::fail("reading the clip", ffmpeg_error_text(code));
        AVPacket* p = packet.get();
        const int index = p->stream_index;
        if (index < 0 || size_t(index) >= streams.size() || !streams[size_t(index)].copied ||
            (p->pts == AV_NOPTS_VALUE && p->dts == AV_NOPTS_VALUE)) {
            av_packet_unref(p);
            continue;
        }
        CopiedStream& entry = streams[size_t(index)];
        const double tick = av_q2d(entry.time_base);
        const double t = double(p->pts != AV_NOPTS_VALUE ? p->pts : p->dts) * tick - start_s;
        if (t > out_point) {
            av_packet_unref(p);
            if (!entry.finished) {
                entry.finished = true;
                if (++finished == copied) break;
            }
            continue;
        }
        if (!key_seen) {
            const bool key = index == picture && (p->flags & AV_PKT_FLAG_KEY);
            if (!key && (index == picture || t < *key_time - 0.0005)) {
                av_packet_unref(p);
                continue;
            }
            key_seen = key;
        }
        if (!offset) offset = t;
        if (tick > 0) {
            const int64_t shift = round_half_away((*offset + start_s) / tick);
            if (p->pts != AV_NOPTS_VALUE) p->pts -= shift;
            if (p->dts != AV_NOPTS_VALUE) p->dts -= shift;
        }
        AVStream* target_stream = out->streams[entry.output_index];
        av_packet_rescale_ts(p, entry.time_base, target_stream->time_base);
        p->stream_index = entry.output_index;
        p->pos = -1;
        code = av_interleaved_write_frame(out, p);  // takes the packet's data
        if (code < 0) return common::fail("writing the part", ffmpeg_error_text(code));
        ++written;
    }
    if (written == 0) return common::fail("Nothing of this clip falls between the in and out points.");
    code = av_write_trailer(out);
    if (code < 0) return common::fail("finishing the part", ffmpeg_error_text(code));
    return {};
}

common::Result<void> cut_job(const CutRequest& request) {
    if (!request.compress) return copy_part(request.clip, request.destination, request.in_point, request.out_point);
    const std::string intermediate = cut_intermediate_path();
    auto remove_intermediate = [&] {
        std::error_code ignored;
        std::filesystem::remove(intermediate, ignored);
    };
    if (auto cut = copy_part(request.clip, intermediate, request.in_point, request.out_point); !cut) {
        remove_intermediate();
        return cut;
    }
    const std::atomic<bool> never(false);
    auto made = make_preview_file(intermediate, request.destination, part_reencode_spec(), [](double) {}, never);
    remove_intermediate();
    if (!made) return std::unexpected(std::move(made).error());
    return {};
}

}  // namespace engine
