#include "engine/preview.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <limits>
#include <set>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavformat/avformat.h>
}

#include "common/text.h"
#include "engine/codecs.h"
#include "engine/ffmpeg.h"
#include "engine/job_stage.h"
#include "engine/media_io.h"
#include "engine/mended_seek.h"
#include "engine/picture_clock.h"
#include "engine/scalers.h"
#include "engine/transcode.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int sound_rate = 48000;
constexpr int64_t sound_packet_samples = 1024;

struct Rates {
    uint32_t target = 0;
    uint32_t max = 0;
    uint32_t sound = 0;  // kb/s
};

Rates preview_rates(const PreviewSpec& spec) {
    auto held = [](uint64_t v) { return uint32_t(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max())); };
    if (spec.quick) {
        uint32_t target = spec.kbps.value_or(1500);
        return {target, held(uint64_t(target) * 16 / 10), 128};
    }
    uint32_t h264 = spec.max_height <= 720 ? 8000 : spec.max_height <= 1080 ? 16000 : 45000;
    uint32_t target = spec.kbps.value_or(spec.hevc ? h264 * 6 / 10 : h264);
    return {target, std::max<uint32_t>(target, 60000), 192};
}

// Two seconds of pictures; 2 when the rate is unknown.
uint32_t keyframe_interval(AVRational rate) {
    if (rate.den == 0) return 2;
    double per_second = std::max(double(rate.num) / double(rate.den), 1.0);
    double twice = std::round(per_second * 2.0);  // halves away from zero
    return uint32_t(std::clamp(twice, 0.0, double(std::numeric_limits<uint32_t>::max())));
}

std::optional<std::string> find_timecode(const AVFormatContext* format) {
    if (auto tc = ffmpeg_dict_get(format->metadata, "timecode")) return tc;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (auto tc = ffmpeg_dict_get(format->streams[i]->metadata, "timecode")) return tc;
    }
    return std::nullopt;
}

// A sound track may wait this long behind the other streams for its next
// samples; past it, the gap is heard as silence, so no track holds the rest.
constexpr double sound_lag_seconds = 10.0;

// A sound packet this much later than the samples before it end (a track that
// ended early at a join of recordings, a gap in the recording) follows silence,
// so that what comes after stays with its pictures.
constexpr double sound_gap_seconds = 0.04;

// One sound track being decoded: mono samples at 48 kHz not yet mixed, placed
// on the preview's time line once its first frame tells where it begins.
struct SoundInput {
    SoundDecoder decoder;
    int stream_index = 0;
    AVRational time_base{0, 1};
    SampleLists samples = SampleLists(1);
    bool placed = false;
    int64_t base = 0;  // time-line position (in samples) of samples[0][0]
    int64_t end() const { return base + int64_t(samples[0].size()); }
};

std::vector<uint32_t> side_positions(const std::vector<uint64_t>& wanted, uint32_t tracks, uint32_t fallback) {
    std::vector<uint32_t> given;
    for (uint64_t p : wanted) given.push_back(uint32_t(std::min<uint64_t>(p, std::numeric_limits<uint32_t>::max())));
    return side_track_positions(tracks, given, fallback);
}

// The positions of left then right that name a track of the file.
std::vector<uint32_t> next_sound_position(const std::vector<uint32_t>& left, const std::vector<uint32_t>& right,
                                          size_t tracks) {
    std::vector<uint32_t> out;
    for (const auto* side : {&left, &right}) {
        for (uint32_t p : *side)
            if (p < tracks) out.push_back(p);
    }
    return out;
}

const SoundInput* find_track_samples(const std::vector<SoundInput>& inputs, int stream_index) {
    for (const SoundInput& in : inputs)
        if (in.stream_index == stream_index) return &in;
    return nullptr;
}

// Time-line samples [from, to) of one side: the average of the side's tracks (a
// track listed twice counts twice), silence where a track has nothing.
void mix_sound_tracks(const std::vector<SoundInput>& inputs, const std::vector<uint32_t>& positions,
                      const std::vector<int>& track_streams, int64_t from, int64_t to, std::vector<float>& out) {
    std::vector<const SoundInput*> sources;
    for (uint32_t p : positions) {
        if (p >= track_streams.size()) continue;
        if (const SoundInput* s = find_track_samples(inputs, track_streams[p])) sources.push_back(s);
    }
    const size_t start = out.size();
    out.resize(start + size_t(to - from), 0.0f);
    for (const SoundInput* s : sources) {
        if (!s->placed) continue;
        const int64_t a = std::max(from, s->base);
        const int64_t b = std::min(to, s->end());
        for (int64_t i = a; i < b; ++i) out[start + size_t(i - from)] += s->samples[0][size_t(i - s->base)];
    }
    const float divisor = sources.empty() ? 1.0f : float(sources.size());
    for (size_t i = start; i < out.size(); ++i) out[i] /= divisor;
}

// Everything one make holds; released together on every path (the output
// before the file it writes into).
struct PreviewMake {
    const PreviewSpec& spec;
    MediaInput input;
    AVStream* picture_stream = nullptr;
    AVRational time_base{0, 1};
    AVRational frame_rate{0, 1};
    int64_t frame_duration = 0;  // one picture, in the picture time base
    PictureSize size;
    EncoderSettings settings;
    std::optional<std::string> timecode;
    int64_t origin_us = 0;  // where the preview's time 0 lies, in the input's microseconds

    VideoDecoder decoder;
    VideoEncoder cpu_encoder;
    CpuScaler cpu_scaler;
    bool gpu_path = false;
    std::optional<GpuScaler> gpu_scaler;
    std::optional<VideoEncoder> gpu_encoder;
    int64_t origin_pts = 0;  // origin_us in the picture time base
    std::optional<int64_t> last_pts;  // of the last picture encoded, rebased
    std::optional<PictureClock> picture_clock;  // times the decoded pictures
    int64_t picture_end = 0;          // rebased, picture time base

    std::vector<int> track_streams;  // stream index of each sound track position
    std::vector<uint32_t> left, right;
    std::vector<SoundInput> sounds;
    std::optional<SoundEncoder> sound_encoder;
    SampleLists pending = SampleLists(2);
    int64_t mixed = 0;      // time-line samples mixed so far
    double clock = 0;       // latest packet time read, seconds from the origin

    std::optional<JobFile> file;
    MediaOutput output;
    int picture_index = -1;
    int sound_index = -1;
    std::vector<EncodedPacket> picture_queue;
    std::vector<EncodedPacket> sound_queue;

    // On the CPU path scaling and encoding run on threads of their own (the
    // scaler and the encoder are theirs alone once started); this thread
    // decodes, mixes the sound and alone writes the file.
    StageResults<EncodedPacket> encoded_out;
    std::unique_ptr<JobStage<FramePtr>> encode_stage;  // outlives the stage that feeds it
    std::unique_ptr<JobStage<FramePtr>> scale_stage;

    void start_stages() {
        constexpr size_t pictures_waiting = 4;
        encode_stage = std::make_unique<JobStage<FramePtr>>(
            pictures_waiting, [this](FramePtr picture) { return encode_on_stage(picture.get()); },
            [this] { return encode_on_stage(nullptr); });
        scale_stage = std::make_unique<JobStage<FramePtr>>(pictures_waiting, [this](FramePtr picture) -> common::Result<void> {
            AVFrame* scaled = TRY(scale_picture_cpu(cpu_scaler, *picture));
            FramePtr handed(av_frame_clone(scaled));  // a buffer per picture: the encoder may hold the last
            if (!handed) return common::fail("scaling", ffmpeg_error_text(AVERROR(ENOMEM)));
            return encode_stage->push(std::move(handed));
        });
    }

    common::Result<void> encode_on_stage(AVFrame* scaled) {
        std::vector<EncodedPacket> packets;
        TRY(encode_frame(cpu_encoder, scaled, false, packets));
        for (EncodedPacket& packet : packets) encoded_out.put(std::move(packet));
        return {};
    }

    // The end of the pictures: the stages work off what waits and the encoder is flushed.
    common::Result<void> finish_pictures() {
        if (gpu_encoder) return encode_frame(*gpu_encoder, nullptr, false, picture_queue);
        if (!scale_stage) return encode_frame(cpu_encoder, nullptr, false, picture_queue);
        TRY(scale_stage->close());
        return encode_stage->close();
    }

    common::Result<void> encode_decoded_picture(AVFrame* picture) {
        if (!picture_clock) picture_clock.emplace(frame_duration);
        const std::optional<int64_t> at = picture_clock->time_of(*picture);
        int64_t pts = at ? *at - origin_pts : 0;
        // A picture at or before the last one (a stamp repeated by damaged or
        // joined input) is dropped: the file's times must rise.
        if (last_pts && pts <= *last_pts) return {};
        last_pts = pts;
        picture_end = pts + std::max<int64_t>(frame_duration, 1);
        AVFrame* scaled = nullptr;
        VideoEncoder* encoder = nullptr;
        if (gpu_path) {
            if (!gpu_encoder) {
                gpu_scaler = TRY(open_gpu_scaler(picture, time_base.num, time_base.den, size.width, size.height));
                EncoderSettings gpu_settings = settings;
                gpu_settings.colours = PictureColours{};  // scale_vt gives BT.709
                auto opened = open_video_encoder(gpu_settings, size.width, size.height, time_base.num, time_base.den,
                                                 frame_rate.num, frame_rate.den,
                                                 av_buffersink_get_hw_frames_ctx(gpu_scaler->sink));
                if (!opened) {
                    gpu_scaler.reset();
                    return std::unexpected(std::move(opened).error());
                }
                gpu_encoder = std::move(*opened);
            }
            scaled = TRY(scale_picture_gpu(*gpu_scaler, picture));
            encoder = &*gpu_encoder;
            scaled->pts = pts;
            return encode_frame(*encoder, scaled, false, picture_queue);
        }
        FramePtr handed(av_frame_clone(picture));  // a new reference: the decoder reuses its picture
        if (!handed) return common::fail("scaling", ffmpeg_error_text(AVERROR(ENOMEM)));
        handed->pts = pts;
        return scale_stage->push(std::move(handed));
    }

    void place_sound(SoundInput& in) {
        if (in.placed || !in.decoder.first_pts) return;
        in.placed = true;
        if (*in.decoder.first_pts == AV_NOPTS_VALUE) {
            in.base = mixed;
            return;
        }
        const double start = double(*in.decoder.first_pts) * av_q2d(in.time_base) - double(origin_us) / 1e6;
        in.base = std::llround(start * sound_rate);
    }

    // Silence up to where a packet at `at` (seconds from the origin) begins, when it leaves a gap.
    static void fill_sound_gap(SoundInput& in, double at) {
        if (!in.placed) return;
        const int64_t begins = std::llround(at * sound_rate);
        if (begins - in.end() > std::llround(sound_gap_seconds * sound_rate)) {
            in.samples[0].resize(in.samples[0].size() + size_t(begins - in.end()), 0.0f);
        }
    }

    // Mixes what every track can give (at the end: up to the longest of the
    // picture and the tracks) and encodes it.
    common::Result<void> mix_and_encode_sound(bool flush) {
        if (!sound_encoder) return {};
        int64_t limit = 0;
        if (flush) {
            limit = av_rescale_q(picture_end, time_base, AVRational{1, sound_rate});
            for (const SoundInput& in : sounds) limit = std::max(limit, in.placed ? in.end() : 0);
        } else {
            const int64_t waited = std::llround((clock - sound_lag_seconds) * sound_rate);
            limit = std::numeric_limits<int64_t>::max();
            for (const SoundInput& in : sounds) limit = std::min(limit, std::max(in.placed ? in.end() : mixed, waited));
        }
        if (limit > mixed) {
            mix_sound_tracks(sounds, left, track_streams, mixed, limit, pending[0]);
            mix_sound_tracks(sounds, right, track_streams, mixed, limit, pending[1]);
            for (SoundInput& in : sounds) {
                if (!in.placed) continue;
                const int64_t drop = std::clamp<int64_t>(limit - in.base, 0, int64_t(in.samples[0].size()));
                in.samples[0].erase(in.samples[0].begin(), in.samples[0].begin() + std::ptrdiff_t(drop));
                in.base += drop;
            }
            mixed = limit;
        }
        return encode_sound(*sound_encoder, pending, flush, sound_queue);
    }

    common::Result<void> write_ready(bool ended) {
        for (EncodedPacket& packet : encoded_out.take()) picture_queue.push_back(std::move(packet));
        if (!output.header_written) {
            // On the GPU path the stream is described by the GPU encoder, made at the first picture.
            if (gpu_path && !gpu_encoder && !ended) return {};
            const VideoEncoder& encoder = gpu_encoder ? *gpu_encoder : cpu_encoder;
            std::vector<std::pair<std::string, std::string>> metadata;
            if (timecode) metadata.emplace_back("timecode", *timecode);
            picture_index = TRY(add_encoder_stream(output.get(), encoder.context.get(), metadata));
            if (sound_encoder) sound_index = TRY(add_encoder_stream(output.get(), sound_encoder->context.get(), {}));
            std::optional<std::pair<std::string, std::string>> extra;
            if (timecode) extra = std::pair<std::string, std::string>("write_tmcd", "1");
            TRY(write_media_header(output, extra));
        }
        for (const EncodedPacket& p : picture_queue) {
            TRY(write_media_packet(output, picture_index, p, time_base.num, time_base.den, frame_duration));
        }
        picture_queue.clear();
        if (sound_encoder) {
            for (const EncodedPacket& p : sound_queue) {
                TRY(write_media_packet(output, sound_index, p, 1, sound_rate, sound_packet_samples));
            }
        }
        sound_queue.clear();
        return {};
    }
};

// The earliest start of the streams a make uses, in microseconds; the
// container's start when no stream tells its own.
int64_t time_line_origin(const AVFormatContext* format, const std::vector<const AVStream*>& used) {
    std::optional<int64_t> origin;
    for (const AVStream* stream : used) {
        if (stream->start_time == AV_NOPTS_VALUE) continue;
        const int64_t us = av_rescale_q(stream->start_time, stream->time_base, AV_TIME_BASE_Q);
        origin = origin ? std::min(*origin, us) : us;
    }
    if (origin) return *origin;
    return format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
}

uint64_t file_size_or_zero(const std::string& path) {
    std::error_code ec;
    uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : uint64_t(size);
}

}  // namespace

PreviewSpec quick_preview_spec() {
    PreviewSpec spec;
    spec.max_height = 1080;
    spec.quick = true;
    return spec;
}

PreviewSpec part_reencode_spec() {
    PreviewSpec spec;
    spec.max_height = 1080;
    return spec;
}

common::Result<PreviewInfo> make_preview_file(const std::string& input_path, const std::string& output_path,
                                              const PreviewSpec& spec, const PreviewProgress& progress,
                                              const std::atomic<bool>& stop, JobFile::Publish publish) {
    ensure_ffmpeg_started();
    const Clock::time_point started = Clock::now();
    auto opened = open_media_input(input_path);
    if (!opened) return common::fail(common::lossy_utf8(input_path), opened.error());
    PreviewMake job{.spec = spec, .input = std::move(*opened)};
    AVFormatContext* format = job.input.get();
    const double duration = format->duration > 0 ? double(format->duration) / 1'000'000.0 : 0.0;
    job.timecode = find_timecode(format);
    if (!spec.keep_timecode || (job.timecode && job.timecode->empty())) job.timecode.reset();

    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream* stream = format->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !job.picture_stream &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            job.picture_stream = stream;
        } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            job.track_streams.push_back(int(i));
        }
    }
    if (!job.picture_stream) return common::fail("this file has no picture to preview");
    AVStream* picture = job.picture_stream;
    job.time_base = picture->time_base;
    job.frame_rate = picture->avg_frame_rate.num > 0 ? picture->avg_frame_rate : picture->r_frame_rate;
    if (job.frame_rate.num > 0 && job.frame_rate.den > 0) {
        job.frame_duration = av_rescale_q(1, AVRational{job.frame_rate.den, job.frame_rate.num}, job.time_base);
    }

    const Rates rates = preview_rates(spec);
    AVRational sar = av_guess_sample_aspect_ratio(format, picture, nullptr);
    job.size = spec.quick ? fit_picture_size(uint32_t(picture->codecpar->width), uint32_t(picture->codecpar->height),
                                             sar.num, sar.den, true, 960, 0)
                          : fit_picture_size(uint32_t(picture->codecpar->width), uint32_t(picture->codecpar->height),
                                             sar.num, sar.den, false, 0, spec.max_height);
    std::string encoder_name = TRY(choose_video_encoder(spec.hevc, spec.software_only));
    job.settings = EncoderSettings{.name = encoder_name, .kbps = rates.target, .max_kbps = rates.max,
                                   .keyint = keyframe_interval(job.frame_rate), .hevc = spec.hevc,
                                   .ten_bit = false, .colours = source_colours(*picture->codecpar)};

    const bool use_hw = spec.hw_decode == HwDecode::on ||
                        (spec.hw_decode == HwDecode::automatic && picture->codecpar->codec_id == AV_CODEC_ID_HEVC);
    job.decoder = TRY(open_video_decoder(picture->codecpar, job.time_base.num, job.time_base.den, use_hw));
    job.gpu_path = job.decoder.hardware && encoder_name.ends_with("_videotoolbox");
    job.decoder.keep_hardware = job.gpu_path;
    job.cpu_encoder = TRY(open_video_encoder(job.settings, job.size.width, job.size.height, job.time_base.num,
                                             job.time_base.den, job.frame_rate.num, job.frame_rate.den));
    job.cpu_scaler = make_cpu_scaler(int(job.size.width), int(job.size.height), job.cpu_encoder.pixel_format, 0,
                                     scaling_threads);
    job.cpu_scaler.colours = job.settings.colours;

    std::vector<const AVStream*> used{picture};
    const uint32_t tracks = uint32_t(job.track_streams.size());
    if (tracks > 0) {
        job.left = side_positions(spec.left, tracks, 0);
        job.right = side_positions(spec.right, tracks, 1);
        std::vector<uint32_t> positions = next_sound_position(job.left, job.right, tracks);
        for (uint32_t p : std::set<uint32_t>(positions.begin(), positions.end())) {
            AVStream* stream = format->streams[job.track_streams[p]];
            SoundDecoder decoder = TRY(open_sound_decoder(stream->codecpar, stream->time_base.num,
                                                          stream->time_base.den, sound_rate, std::nullopt));
            job.sounds.push_back(SoundInput{std::move(decoder), job.track_streams[p], stream->time_base});
            used.push_back(stream);
        }
        if (!job.sounds.empty()) {
            job.sound_encoder = TRY(open_sound_encoder(choose_sound_encoder(), int64_t(rates.sound) * 1000));
        }
    }
    job.origin_us = time_line_origin(format, used);
    job.origin_pts = av_rescale_q(job.origin_us, AV_TIME_BASE_Q, job.time_base);

    const fs::path out(output_path);
    // What dead makes of this output left goes first; running makes keep theirs.
    auto made = JobFile::create_beside(out);
    if (!made) return common::fail("creating the file", made.error());
    job.file = std::move(*made);
    job.output = TRY(create_media_output(*job.file));
    if (!job.gpu_path) {
        // The header first: it reads the encoder, which is the encoding thread's from then on.
        TRY(job.write_ready(false));
        job.start_stages();
    }

    auto on_picture = [&job](AVFrame* p) { return job.encode_decoded_picture(p); };
    // Joined recordings on the file's one mended time line.
    MendedReading mended = MendedReading::of(input_path, job.input, -1);
    const double origin_s = double(job.origin_us) / 1e6;
    Clock::time_point last_progress = Clock::now();
    for (;;) {
        if (stop.load()) return common::fail("stopped");  // the unfinished file goes with the job
        std::optional<OwnedPacket> packet = TRY(read_packet(job.input));
        if (!packet) break;
        mended.mend(*packet);
        const AVStream* stream = format->streams[packet->stream_index];
        const double at = double(packet->has_pts ? packet->pts : packet->dts) * av_q2d(stream->time_base) - origin_s;
        job.clock = std::max(job.clock, at);
        if (packet->stream_index == picture->index) {
            TRY(decode_packet(job.decoder, view_of(*packet), on_picture));
            Clock::time_point now = Clock::now();
            if (duration > 0 && now - last_progress > std::chrono::milliseconds(200)) {
                if (progress) progress(std::clamp(at / duration, 0.0, 1.0));
                last_progress = now;
            }
        } else {
            for (SoundInput& in : job.sounds) {
                if (in.stream_index != packet->stream_index) continue;
                if (packet->has_pts) PreviewMake::fill_sound_gap(in, at);
                TRY(decode_sound_packet(in.decoder, view_of(*packet), in.samples));
                job.place_sound(in);
            }
        }
        TRY(job.mix_and_encode_sound(false));
        TRY(job.write_ready(false));
    }

    TRY(decode_packet(job.decoder, std::nullopt, on_picture));
    TRY(job.finish_pictures());
    for (SoundInput& in : job.sounds) {
        TRY(decode_sound_packet(in.decoder, std::nullopt, in.samples));
        job.place_sound(in);
    }
    TRY(job.mix_and_encode_sound(true));
    TRY(job.write_ready(true));
    TRY(finish_media_output(std::move(job.output)));
    // A file not whole on disk goes with the job; one that is but cannot be named stays.
    if (auto flushed = job.file->flush(); !flushed) {
        return common::fail(fmt::format("naming {}", common::lossy_utf8(output_path)), flushed.error());
    }
    auto published = job.file->publish(out, publish);
    bool beaten = false;
    if (!published && publish == JobFile::Publish::no_replace) {
        // Another job of the same clip finished first: its file is the same
        // preview. An empty file there is none, and is made again.
        std::error_code ec;
        const uintmax_t there = fs::file_size(out, ec);
        if (!ec && there == 0) {
            published = job.file->publish(out, JobFile::Publish::replace);
        } else {
            beaten = !ec;
        }
    }
    if (!published && !beaten && published.error() != "stopped") {
        job.file->keep();
        return common::fail(fmt::format("naming {}", common::lossy_utf8(output_path)),
                            fmt::format("{}. The finished file stays at {}.", published.error(),
                                        common::lossy_utf8(job.file->path().native())));
    }
    if (!published && !beaten) {
        return common::fail(fmt::format("naming {}", common::lossy_utf8(output_path)), published.error());
    }
    if (progress) progress(1.0);

    PreviewInfo info;
    info.source = common::lossy_utf8(input_path);
    info.output = common::lossy_utf8(output_path);
    info.encoder = encoder_name;
    info.duration = duration;
    info.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    info.x_realtime = info.seconds > 0 ? duration / info.seconds : 0.0;
    info.bytes = file_size_or_zero(output_path);
    info.width = job.size.width;
    info.height = job.size.height;
    info.kbps = rates.target;
    info.hw_decoded = job.decoder.hardware;
    info.gpu_path = job.gpu_path;
    return info;
}

}  // namespace engine
