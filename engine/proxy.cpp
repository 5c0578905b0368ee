#include "engine/proxy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

#include "common/same_file.h"
#include "common/text.h"
#include "engine/ffmpeg.h"
#include "engine/job_file.h"
#include "engine/job_stage.h"
#include "engine/media_io.h"
#include "engine/mended_seek.h"
#include "engine/picture_clock.h"
#include "engine/scalers.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr AVRational microseconds{1, 1'000'000};

common::Error ffmpeg_fail(std::string_view step, int code) { return common::fail(step, ffmpeg_error_text(code)); }

// What preparation learns of the camera file.
struct Source {
    MediaInput input;
    double duration = 0;  // seconds; 0 when the container gives none
    int64_t start = 0;    // microseconds
    std::optional<std::string> timecode;
    std::optional<std::string> reel_name;
    int video = -1;
    std::vector<int> audio;
    AVRational time_base{0, 1};
    AVRational rate{0, 1};
    PictureColours colours;
};

common::Result<Source> read_source(const std::string& path) {
    Source source;
    auto opened = open_media_input(path);
    if (!opened) return common::fail("opening the clip", opened.error());
    source.input = *std::move(opened);
    const AVFormatContext* format = source.input.get();
    source.duration = format->duration > 0 ? double(format->duration) / 1'000'000.0 : 0.0;
    source.start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
    source.timecode = ffmpeg_dict_get(format->metadata, "timecode");
    source.reel_name = ffmpeg_dict_get(format->metadata, "reel_name");
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        if (!source.timecode) source.timecode = ffmpeg_dict_get(stream->metadata, "timecode");
        if (!source.reel_name) source.reel_name = ffmpeg_dict_get(stream->metadata, "reel_name");
        auto kind = stream->codecpar->codec_type;
        if (kind == AVMEDIA_TYPE_VIDEO && source.video < 0 && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            source.video = int(i);
        } else if (kind == AVMEDIA_TYPE_AUDIO) {
            source.audio.push_back(int(i));
        }
    }
    if (source.video < 0) return common::fail("This clip has no picture to make a proxy of.");
    if (!source.reel_name) source.reel_name = common::lossy_utf8(fs::path(path).stem().native());
    const AVStream* picture = format->streams[source.video];
    source.time_base = picture->time_base;
    source.rate = picture->avg_frame_rate.num > 0 ? picture->avg_frame_rate : picture->r_frame_rate;
    source.colours = source_colours(*picture->codecpar);
    return source;
}

common::Result<CodecContextPtr> open_picture_decoder(const AVStream* stream) {
    constexpr std::string_view step = "reading the picture";
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return ffmpeg_fail(step, AVERROR_DECODER_NOT_FOUND);
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return ffmpeg_fail(step, AVERROR(ENOMEM));
    TRY(check_ffmpeg_code(avcodec_parameters_to_context(context.get(), stream->codecpar), step));
    context->pkt_timebase = stream->time_base;
    context->thread_count = 0;
    // Slices where the codec has no frame threads: MPEG-2 has only slices.
    context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    TRY(check_ffmpeg_code(avcodec_open2(context.get(), codec, nullptr), step));
    return context;
}

struct ChosenEncoder {
    CodecContextPtr context;
    std::string name;
};

common::Result<ChosenEncoder> open_proxy_encoder(ProxyFormat format, PictureSize size, const Source& source,
                                                 AVRational sample_aspect, const AVFormatContext* output) {
    std::vector<std::string> failures;
    for (const EncoderCandidate& candidate : proxy_encoder_candidates(format)) {
        const AVCodec* codec = avcodec_find_encoder_by_name(candidate.name.c_str());
        if (!codec) continue;
        CodecContextPtr context(avcodec_alloc_context3(codec));
        if (!context) {
            failures.push_back(fmt::format("{}: {}", candidate.name, ffmpeg_error_text(AVERROR(ENOMEM))));
            continue;
        }
        context->width = int(size.width);
        context->height = int(size.height);
        context->pix_fmt = AVPixelFormat(candidate.pixel_format);
        context->time_base = source.time_base;
        context->framerate = source.rate;
        if (sample_aspect.num > 0) context->sample_aspect_ratio = sample_aspect;
        // The source's colours, kept where the codec can say them: converting slows every picture.
        context->colorspace = AVColorSpace(source.colours.matrix);
        context->color_primaries = AVColorPrimaries(source.colours.primaries);
        context->color_trc = AVColorTransferCharacteristic(source.colours.transfer);
        context->color_range = AVCOL_RANGE_MPEG;
        if (format == ProxyFormat::h264) {
            int64_t kbps = proxy_h264_kbps(size.width, size.height);
            context->bit_rate = kbps * 1000;
            context->rc_max_rate = kbps * 1500;
            context->gop_size = proxy_key_interval(source.rate.num, source.rate.den);
            context->max_b_frames = 0;
        }
        if (output->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // Every core: ProRes and DNxHR encode slices in parallel, but only when asked.
        context->thread_count = 0;
        Dictionary options;
        for (const auto& [key, value] : candidate.options) av_dict_set(options.address(), key.c_str(), value.c_str(), 0);
        int code = avcodec_open2(context.get(), codec, options.address());
        if (code < 0) {
            failures.push_back(fmt::format("{}: {}", candidate.name, ffmpeg_error_text(code)));
            continue;
        }
        return ChosenEncoder{std::move(context), candidate.name};
    }
    return common::fail(
        fmt::format("No encoder on this computer could make that proxy ({}).", fmt::join(failures, "; ")));
}

// One job's open FFmpeg objects, from the opened output to the closed file.
class ProxyWriter {
public:
    ProxyWriter(const ProxyJob& job, Source& source, CodecContextPtr decoder, OutputPtr output)
        : m_job(job), m_source(source), m_decoder(std::move(decoder)), m_output(std::move(output)),
          m_mended(MendedReading::of(job.source, source.input, -1)) {}

    common::Result<void> set_up(ChosenEncoder encoder, PictureSize size);
    common::Result<void> copy_packets();
    common::Result<void> finish();
    PicturesRead pictures_read() const;

private:
    common::Result<void> drain_pictures();
    common::Result<void> encode_picture(AVFrame* picture);
    common::Result<void> scale(FramePtr picture);      // on the scaling thread
    common::Result<void> encode(FramePtr picture);     // on the encoding thread; null: the end
    common::Result<void> write_encoded();
    common::Result<void> copy_sound(AVPacket* packet, int slot);
    common::Error stop();
    void report_progress();

    const ProxyJob& m_job;
    Source& m_source;
    CodecContextPtr m_decoder;
    OutputPtr m_output;  // writes into the job's file, which outlives the writer
    MendedReading m_mended;  // joined recordings on the file's one mended time line
    PictureClock m_clock{1};  // times the decoded pictures
    CodecContextPtr m_encoder;
    CpuScaler m_scaler;  // remade when a picture's size or format changes
    FramePtr m_picture;
    PacketPtr m_packet;
    std::vector<int> m_slots;  // source stream to output stream, -1 for none
    std::vector<AVRational> m_out_time_base;
    int m_video_out = -1;
    int m_damaged_in_a_row = 0;  // picture packets the decoder refused since it took one
    int64_t m_pictures_read = 0;  // packets of the picture stream
    int64_t m_first = 0;     // video time base
    int64_t m_duration = 1;  // one picture in the video time base
    int64_t m_running = 0;   // the time after the last picture, from the first
    std::optional<int64_t> m_first_at;  // the first picture's time
    std::optional<int64_t> m_last;  // the last picture's time
    Clock::time_point m_progress_clock;
    // Scaling and encoding run on threads of their own (the scaler and the
    // encoder are theirs alone once set up); only this thread writes the file.
    StageResults<PacketPtr> m_encoded_out;
    std::unique_ptr<JobStage<FramePtr>> m_encode;  // outlives the stage that feeds it
    std::unique_ptr<JobStage<FramePtr>> m_scale;
};

common::Result<void> ProxyWriter::set_up(ChosenEncoder encoder, PictureSize size) {
    m_encoder = std::move(encoder.context);
    m_scaler = make_cpu_scaler(int(size.width), int(size.height), m_encoder->pix_fmt, SWS_BILINEAR, scaling_threads);
    m_scaler.colours = m_source.colours;

    AVFormatContext* output = m_output.get();
    const AVFormatContext* input = m_source.input.get();
    m_slots.assign(input->nb_streams, -1);

    AVStream* video = avformat_new_stream(output, nullptr);
    if (!video) return ffmpeg_fail("making the proxy", AVERROR(ENOMEM));
    TRY(check_ffmpeg_code(avcodec_parameters_from_context(video->codecpar, m_encoder.get()), "making the proxy"));
    video->time_base = m_source.time_base;
    video->avg_frame_rate = m_source.rate;
    if (m_source.timecode) av_dict_set(&video->metadata, "timecode", m_source.timecode->c_str(), 0);
    av_dict_set(&video->metadata, "reel_name", m_source.reel_name->c_str(), 0);
    m_video_out = video->index;
    m_slots[m_source.video] = video->index;

    for (int index : m_source.audio) {
        const AVStream* in = input->streams[index];
        AVStream* out = avformat_new_stream(output, nullptr);
        if (!out) return ffmpeg_fail("copying the sound", AVERROR(ENOMEM));
        TRY(check_ffmpeg_code(avcodec_parameters_copy(out->codecpar, in->codecpar), "copying the sound"));
        out->codecpar->codec_tag = 0;
        out->time_base = in->time_base;
        m_slots[index] = out->index;
    }
    if (m_source.timecode) av_dict_set(&output->metadata, "timecode", m_source.timecode->c_str(), 0);

    Dictionary options;
    av_dict_set(options.address(), "write_tmcd", "1", 0);
    TRY(check_ffmpeg_code(avformat_write_header(output, options.address()), "making the proxy"));
    // The muxer may have chosen other time bases.
    for (unsigned i = 0; i < output->nb_streams; ++i) m_out_time_base.push_back(output->streams[i]->time_base);

    m_first = av_rescale_q(m_source.start, microseconds, m_source.time_base);
    if (m_source.rate.num > 0 && m_source.rate.den > 0) {
        m_duration = std::max<int64_t>(1, av_rescale_q(1, AVRational{m_source.rate.den, m_source.rate.num},
                                                       m_source.time_base));
    }
    m_clock = PictureClock(m_duration);
    m_picture.reset(av_frame_alloc());
    m_packet.reset(av_packet_alloc());
    if (!m_picture || !m_packet) return ffmpeg_fail("making the proxy", AVERROR(ENOMEM));
    constexpr size_t pictures_waiting = 4;
    m_encode = std::make_unique<JobStage<FramePtr>>(
        pictures_waiting, [this](FramePtr picture) { return encode(std::move(picture)); },
        [this] { return encode(nullptr); });
    m_scale = std::make_unique<JobStage<FramePtr>>(pictures_waiting,
                                                   [this](FramePtr picture) { return scale(std::move(picture)); });
    m_progress_clock = Clock::now();
    return {};
}

common::Error ProxyWriter::stop() {
    m_output.reset();  // no trailer; the unfinished file goes with the job
    return common::fail("stopped");
}

common::Result<void> ProxyWriter::copy_packets() {
    AVFormatContext* input = m_source.input.get();
    AVPacket* packet = m_packet.get();
    for (;;) {
        int code = av_read_frame(input, packet);
        if (code == AVERROR_INVALIDDATA) {
            if (m_job.stop && m_job.stop->load()) return stop();  // a stop ends even a run of bad data
            continue;
        }
        // Only the file's own end ends the clip: a proxy of what a failed or
        // short read left would look whole.
        if (code == AVERROR_EOF) {
            if (auto cause = input_cut_short(m_source.input)) return common::fail("reading the clip", *cause);
            return {};
        }
        if (code < 0) return ffmpeg_fail("reading the clip", code);
        if (m_job.stop && m_job.stop->load()) {
            av_packet_unref(packet);
            return stop();
        }
        m_mended.mend(packet);
        int index = packet->stream_index;
        common::Result<void> done;
        if (index == m_source.video) {
            ++m_pictures_read;
            done = skip_damaged(avcodec_send_packet(m_decoder.get(), packet), m_damaged_in_a_row,
                                "reading the picture");
            if (done) done = drain_pictures();
            if (done) report_progress();
        } else if (index >= 0 && size_t(index) < m_slots.size() && m_slots[index] >= 0) {
            done = copy_sound(packet, m_slots[index]);
        }
        av_packet_unref(packet);
        if (!done) return done;
    }
}

void ProxyWriter::report_progress() {
    if (m_source.duration <= 0) return;
    auto now = Clock::now();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - m_progress_clock).count() <= 250) return;
    m_progress_clock = now;
    double unit = m_source.time_base.den != 0 ? double(m_source.time_base.num) / m_source.time_base.den : 0.0;
    double progress = std::clamp(double(m_running) * unit / m_source.duration, 0.0, 0.999);
    if (m_job.progress) m_job.progress(m_job.project, m_job.n, progress);
}

common::Result<void> ProxyWriter::copy_sound(AVPacket* packet, int slot) {
    const AVStream* in = m_source.input.get()->streams[packet->stream_index];
    int64_t offset = av_rescale_q(m_source.start, microseconds, in->time_base);
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= offset;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts -= offset;
    av_packet_rescale_ts(packet, in->time_base, m_out_time_base[slot]);
    packet->stream_index = slot;
    packet->pos = -1;
    TRY(check_ffmpeg_code(av_interleaved_write_frame(m_output.get(), packet), "copying the sound"));
    return {};
}

PicturesRead ProxyWriter::pictures_read() const {
    const double tick = av_q2d(m_source.time_base);
    return {m_pictures_read, m_first_at ? double(m_running - *m_first_at) * tick : 0.0};
}

common::Result<void> ProxyWriter::drain_pictures() {
    AVFrame* picture = m_picture.get();
    while (avcodec_receive_frame(m_decoder.get(), picture) >= 0) {
        auto done = encode_picture(picture);
        av_frame_unref(picture);
        if (!done) return done;
    }
    return {};
}

common::Result<void> ProxyWriter::encode_picture(AVFrame* picture) {
    // Each picture keeps its own time (variable frame rates stay in step with
    // the sound); only a time at or before the last one moves up to just after it.
    const std::optional<int64_t> stamp = m_clock.time_of(*picture);
    int64_t at = stamp ? *stamp - m_first : m_running;
    if (m_last && at <= *m_last) at = *m_last + 1;
    if (!m_first_at) m_first_at = at;
    m_last = at;
    m_running = at + m_duration;
    FramePtr handed(av_frame_clone(picture));  // a new reference: the decoder reuses its picture
    if (!handed) return ffmpeg_fail("scaling the picture", AVERROR(ENOMEM));
    handed->pts = at;
    TRY(m_scale->push(std::move(handed)));
    return write_encoded();
}

common::Result<void> ProxyWriter::scale(FramePtr picture) {
    constexpr std::string_view scaling = "scaling the picture";
    AVFrame* scaled = TRY(scale_picture_cpu(m_scaler, *picture, scaling, scaling));
    // A buffer per picture: the encoder may still hold the last one.
    FramePtr handed(av_frame_clone(scaled));
    if (!handed) return ffmpeg_fail(scaling, AVERROR(ENOMEM));
    return m_encode->push(std::move(handed));
}

common::Result<void> ProxyWriter::encode(FramePtr picture) {
    TRY(check_ffmpeg_code(avcodec_send_frame(m_encoder.get(), picture.get()), "encoding the proxy"));
    for (;;) {
        PacketPtr packet(av_packet_alloc());
        if (!packet) return ffmpeg_fail("encoding the proxy", AVERROR(ENOMEM));
        if (avcodec_receive_packet(m_encoder.get(), packet.get()) < 0) return {};
        m_encoded_out.put(std::move(packet));
    }
}

common::Result<void> ProxyWriter::write_encoded() {
    for (PacketPtr& packet : m_encoded_out.take()) {
        if (!packet->data && packet->side_data_elems == 0) return ffmpeg_fail("writing the proxy", AVERROR_INVALIDDATA);
        packet->stream_index = m_video_out;
        av_packet_rescale_ts(packet.get(), m_encoder->time_base, m_out_time_base[m_video_out]);
        packet->pos = -1;
        int code = av_interleaved_write_frame(m_output.get(), packet.get());
        if (code < 0) return ffmpeg_fail("writing the proxy", code);
    }
    return {};
}

common::Result<void> ProxyWriter::finish() {
    TRY(check_ffmpeg_code(avcodec_send_packet(m_decoder.get(), nullptr), "reading the picture"));
    TRY(drain_pictures());
    TRY(m_scale->close());
    TRY(m_encode->close());  // sends the end to the encoder
    TRY(write_encoded());
    TRY(check_ffmpeg_code(av_write_trailer(m_output.get()), "finishing the proxy"));
    m_output.reset();
    return {};
}

// The proxy is written under "{stem}.{16 hex}.part.mov", a name of this job's
// own. What dead jobs of this output left is removed first; a name that a
// running job (another project's, another process's) writes, and any file
// not made so, stays.
common::Result<std::pair<JobFile, OutputPtr>> open_proxy_output(const std::string& output) {
    const fs::path path(output);
    if (!path.parent_path().empty()) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);  // 0777 before the process mask
        if (error) return common::fail("making the Proxy folder", common::os_error_text(error.value()));
    }
    auto file = JobFile::create_beside(path);
    if (!file) return common::fail("making the proxy", file.error());
    AVFormatContext* raw = nullptr;
    const std::string temp = file->path().native();
    TRY(check_ffmpeg_code(avformat_alloc_output_context2(&raw, nullptr, "mov", temp.c_str()), "making the proxy"));
    OutputPtr context(raw);
    auto attached = file->attach(context.get());
    if (!attached) return common::fail("making the proxy", attached.error());
    return std::pair<JobFile, OutputPtr>(std::move(*file), std::move(context));
}

// Puts the finished proxy in place after its check. One that passes replaces
// an older proxy, as making it again means; one that fails (or could not be
// checked) goes in only where there is none, so a short proxy of a clip read
// badly never takes a good one's place.
common::Result<ProxyCheck> publish_checked(JobFile& file, const ProxyJob& job, PicturesRead pictures_read) {
    const std::string shown = common::lossy_utf8(job.output);
    auto checked = check_proxy(job.source, file.path().native(), pictures_read);
    if (!checked) {
        // The check names the file it could not read: the proxy's own name, not its working one.
        const std::string working = common::lossy_utf8(file.path().native()) + ": ";
        if (checked.error().starts_with(working)) checked = common::fail(shown, checked.error().substr(working.size()));
    }
    const bool passed = checked && checked->ok;
    // A proxy not whole on disk goes with the job; one that is but cannot be named stays.
    if (auto flushed = file.flush(); !flushed) return common::fail(fmt::format("naming {}", shown), flushed.error());
    auto named = file.publish(job.output, passed ? JobFile::Publish::replace : JobFile::Publish::no_replace);
    if (!named && !passed && named.error() == common::os_error_text(EEXIST)) {
        if (!checked) return checked;
        return common::fail(fmt::format("The new proxy doesn't match the camera file, so the older one stays. {}",
                                        fmt::join(checked->why, " ")));
    }
    if (!named && named.error() != "stopped") {
        // Hours of encoding may lie in it: the finished proxy stays under its working name.
        file.keep();
        return common::fail(fmt::format("naming {}", shown),
                            fmt::format("{}. The finished file stays at {}.", named.error(),
                                        common::lossy_utf8(file.path().native())));
    }
    if (!named) return common::fail(fmt::format("naming {}", shown), named.error());  // the way out: it goes
    if (job.progress) job.progress(job.project, job.n, 1.0);
    return checked;
}

nlohmann::json finite_or_null(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); }

}  // namespace

std::vector<EncoderCandidate> proxy_encoder_candidates(ProxyFormat format) {
    switch (format) {
        case ProxyFormat::prores:
            return {{"prores_videotoolbox", AV_PIX_FMT_NV16, {{"profile", "proxy"}, {"allow_sw", "0"}}},
                    {"prores_ks", AV_PIX_FMT_YUV422P10LE, {{"profile", "proxy"}}}};
        case ProxyFormat::dnxhr:
            return {{"dnxhd", AV_PIX_FMT_YUV422P, {{"profile", "dnxhr_lb"}}}};
        case ProxyFormat::h264:
            // Hardware first; libopenh264 is the software encoder this build has.
            return {{"h264_videotoolbox", AV_PIX_FMT_NV12, {}}, {"h264_nvenc", AV_PIX_FMT_NV12, {}},
                    {"h264_qsv", AV_PIX_FMT_NV12, {}},          {"h264_amf", AV_PIX_FMT_NV12, {}},
                    {"h264_mf", AV_PIX_FMT_NV12, {}},           {"libopenh264", AV_PIX_FMT_YUV420P, {}}};
    }
    return {};
}

PictureSize proxy_picture_size(uint32_t width, uint32_t height, ProxySize size) {
    int shift = size == ProxySize::quarter ? 2 : 1;
    auto side = [shift](uint32_t value) { return std::max<uint32_t>(2, (value >> shift) & ~1u); };
    return {side(width), side(height)};
}

uint32_t proxy_h264_kbps(uint32_t width, uint32_t height) {
    uint64_t kbps = uint64_t(width) * height * 6000 / 2'073'600;
    return uint32_t(std::clamp<uint64_t>(kbps, 1500, UINT32_MAX));
}

int proxy_key_interval(int rate_num, int rate_den) {
    if (rate_den == 0) return 1;
    double rounded = std::round(double(rate_num) / rate_den);
    return rounded < 2 ? 1 : int(std::min(rounded, 2147483647.0));
}

common::Result<ProxyReport> make_proxy(const ProxyJob& job) {
    if (auto off = engine_off_error()) return common::fail(*off);
    const auto started = Clock::now();
    // Also a hard link (a replace writes over those in place) and, on a card,
    // the clip's name or folder spelled in another case.
    if (common::is_same_file(job.source, job.output))
        return common::fail("The proxy cannot be written over the camera file.");

    Source source = TRY(read_source(job.source));
    // VC-3 pictures always say BT.709: DNxHR proxies are converted to its matrix.
    if (job.format == ProxyFormat::dnxhr) source.colours.matrix = AVCOL_SPC_BT709;
    const AVStream* picture = source.input.get()->streams[source.video];
    CodecContextPtr decoder = TRY(open_picture_decoder(picture));
    PictureSize size = proxy_picture_size(uint32_t(std::max(decoder->width, 0)),
                                          uint32_t(std::max(decoder->height, 0)), job.size);

    // A NUL would cut the path short in the calls below.
    auto output_text = ffmpeg_c_string(job.output);
    if (!output_text) return common::fail("making the proxy", output_text.error());
    auto [file, output] = TRY(open_proxy_output(*output_text));
    ChosenEncoder encoder = TRY(open_proxy_encoder(job.format, size, source, decoder->sample_aspect_ratio, output.get()));
    std::string encoder_name = encoder.name;
    PicturesRead pictures_read;

    {
        ProxyWriter writer(job, source, std::move(decoder), std::move(output));
        TRY(writer.set_up(std::move(encoder), size));
        TRY(writer.copy_packets());
        TRY(writer.finish());
        pictures_read = writer.pictures_read();
    }
    double duration = source.duration;
    source = Source{};  // the camera file is closed before the check opens it again
    ProxyCheck check = TRY(publish_checked(file, job, pictures_read));

    ProxyReport report;
    report.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    report.source = common::lossy_utf8(job.source);
    report.output = common::lossy_utf8(job.output);
    std::error_code error;
    auto bytes = fs::file_size(job.output, error);
    report.bytes = error ? 0 : uint64_t(bytes);
    report.x_realtime = report.seconds > 0 ? duration / report.seconds : 0.0;
    report.width = size.width;
    report.height = size.height;
    report.encoder = std::move(encoder_name);
    report.check = std::move(check);
    return report;
}

nlohmann::json to_json(const ProxyReport& report) {
    nlohmann::json out = nlohmann::json::object();
    out["bytes"] = report.bytes;
    out["check"] = to_json(report.check);
    out["encoder"] = report.encoder;
    out["height"] = report.height;
    out["output"] = report.output;
    out["seconds"] = finite_or_null(report.seconds);
    out["source"] = report.source;
    out["width"] = report.width;
    out["x_realtime"] = finite_or_null(report.x_realtime);
    return out;
}

}  // namespace engine
