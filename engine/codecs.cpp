/*
 * Opens FFmpeg decoders and encoders with the engine's fixed settings, and works out picture
 * colours and output picture sizes. choose_video_encoder walks a two-name family and trial-opens
 * each name through try_encoder. It records each outcome in a mutex-guarded map that later calls
 * and encoder_verdict read. Each open_* function finds the codec, fills a CodecContextPtr and
 * calls avcodec_open2. It then returns a bundle holding its own context, frames and packets, or a
 * message naming the step that failed. fit_picture_size and source_colours only compute values.
 */
#include "engine/codecs.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

#include "engine/ffmpeg.h"
#include "engine/media_io.h"

namespace engine {
namespace {

// Rounds to the nearest even number by halving, rounding, and doubling. 201 becomes 100.5, then
// 101, then 202, and 199.4 becomes 200. Any result below 4 becomes 2, so a size is never 0.
uint32_t even_size(double value) {
    double half = std::round(value / 2.0);  // halves away from zero
    // The negated comparison catches NaN as well as negative values, and both become 0.
    if (!(half >= 0.0)) half = 0.0;
    half = std::min(half, 2147483647.0);  // keeps the doubled value in 32 bits
    uint32_t size = static_cast<uint32_t>(half) * 2;
    return size < 4 ? 2 : size;
}

// NV12 (or P010 for 10-bit) when the encoder lists it, else its first listed
// format: libopenh264 lists only YUV420P, and a trial in NV12 would fail.
AVPixelFormat encoder_pixel_format(const AVCodec* codec, AVPixelFormat wanted) {
    // A codec with no list, or with an empty one, gets the wanted format unchanged.
    if (!codec->pix_fmts) return wanted;
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == wanted) return wanted;
    }
    return codec->pix_fmts[0] != AV_PIX_FMT_NONE ? codec->pix_fmts[0] : wanted;
}

// Maps each encoder name to whether its trial open succeeded. std::less<> lets encoder_verdict
// look up a string_view without building a string.
std::mutex verdict_mutex;
std::map<std::string, bool, std::less<>> verdicts;  // guarded by verdict_mutex

// Trial open at 640×360, 25 fps and 1 Mbit/s. The result is true only when the codec is found, the
// context is allocated and avcodec_open2 accepts it; the context is freed on return.
bool try_encoder(const std::string& name) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec) return false;
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return false;
    context->width = 640;
    context->height = 360;
    context->time_base = AVRational{1, 25};
    context->framerate = AVRational{25, 1};
    context->pix_fmt = encoder_pixel_format(codec, AV_PIX_FMT_NV12);
    context->bit_rate = 1'000'000;
    return avcodec_open2(context.get(), codec, nullptr) >= 0;
}

// Used as the decoder's get_format callback. It takes the VideoToolbox format when the decoder
// offers it, else the first format offered.
AVPixelFormat pick_videotoolbox_format(AVCodecContext*, const AVPixelFormat* formats) {
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == AV_PIX_FMT_VIDEOTOOLBOX) return *f;
    }
    return formats[0];
}

// The codecs for which open_video_decoder tries a hardware device.
bool hardware_decodable(AVCodecID id) {
    return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC || id == AV_CODEC_ID_PRORES ||
           id == AV_CODEC_ID_MPEG2VIDEO;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

// "Standard" means 1 to 719 lines. With no tags, 576 lines gives the SMPTE170M matrix, BT470BG
// primaries and BT709 transfer, while 480 lines gives SMPTE170M primaries. Height 0 or 1080 gives
// BT709 for all three.
PictureColours source_colours(int matrix, int primaries, int transfer, int height) {
    const bool standard = height > 0 && height < 720;
    PictureColours colours;
    colours.matrix = matrix != AVCOL_SPC_UNSPECIFIED && matrix != AVCOL_SPC_RESERVED ? matrix
                     : standard                                                      ? int(AVCOL_SPC_SMPTE170M)
                                                                                     : int(AVCOL_SPC_BT709);
    // 480 and 486 lines are NTSC's; 576 and other standard sizes PAL's.
    const int standard_primaries = height == 480 || height == 486 ? AVCOL_PRI_SMPTE170M : AVCOL_PRI_BT470BG;
    colours.primaries = primaries != AVCOL_PRI_UNSPECIFIED && primaries != AVCOL_PRI_RESERVED && primaries != AVCOL_PRI_RESERVED0
                            ? primaries
                        : standard ? standard_primaries
                                   : int(AVCOL_PRI_BT709);
    colours.transfer = transfer != AVCOL_TRC_UNSPECIFIED && transfer != AVCOL_TRC_RESERVED && transfer != AVCOL_TRC_RESERVED0
                           ? transfer
                           : int(AVCOL_TRC_BT709);  // the curve of BT.601 too
    return colours;
}

PictureColours source_colours(const AVCodecParameters& parameters) {
    return source_colours(parameters.color_space, parameters.color_primaries, parameters.color_trc, parameters.height);
}

PictureSize fit_picture_size(uint32_t width, uint32_t height, int32_t sar_num, int32_t sar_den,
                             bool cap_width, uint32_t max_width, uint32_t max_height) {
    // Worked example: 720×576 with a 16:15 aspect gives a display width of 768, so the result is
    // 768×576. With max_height 360 the result is 480×360. Capping the width at 400 instead gives
    // 400×300.
    double ratio = (sar_num > 0 && sar_den > 0) ? double(sar_num) / double(sar_den) : 1.0;
    double display = double(width) * ratio;
    double h = double(height);
    if (max_height > 0 && height > max_height) h = double(max_height);
    // A height of 0 keeps the display width and leaves h at 0, which even_size raises to 2.
    double w = height > 0 ? display * h / double(height) : display;
    if (cap_width && w > double(max_width)) {
        w = double(max_width);
        // When the display width is 0, h keeps its earlier value.
        h = display > 0 ? double(height) * double(max_width) / display : h;
    }
    return PictureSize{even_size(w), even_size(h)};
}

// Each family lists the hardware name first and the software name second; software_only drops the
// first. Names are tried in order, and the first one that works is returned.
common::Result<std::string> choose_video_encoder(bool hevc, bool software_only) {
    const std::vector<std::string> family =
        hevc ? std::vector<std::string>{"hevc_videotoolbox", "libkvazaar"}
             : std::vector<std::string>{"h264_videotoolbox", "libopenh264"};
    std::vector<std::string> candidates = family;
    if (software_only) candidates.erase(candidates.begin());
    for (const std::string& name : candidates) {
        ensure_ffmpeg_started();
        {
            std::lock_guard lock(verdict_mutex);
            auto it = verdicts.find(name);
            // A stored verdict is reused. A name that failed before is skipped without being tried
            // again.
            if (it != verdicts.end()) {
                if (it->second) return name;
                continue;
            }
        }
        // The trial runs unlocked: two threads may try at once; the later store wins.
        bool works = try_encoder(name);
        {
            std::lock_guard lock(verdict_mutex);
            verdicts[name] = works;
        }
        if (works) return name;
    }
    // Reached only when every candidate has failed or is recorded as failing.
    return common::fail(fmt::format(
        "no {} encoder works on this computer ({}); the LGPL build has no software H.264/HEVC "
        "encoder unless OpenH264/Kvazaar are added",
        hevc ? "Hevc" : "H264", software_only ? "Software" : "Hardware"));
}

std::optional<bool> encoder_verdict(std::string_view name) {
    std::lock_guard lock(verdict_mutex);
    auto it = verdicts.find(name);
    if (it == verdicts.end()) return std::nullopt;
    return it->second;
}

common::Result<VideoEncoder> open_video_encoder(const EncoderSettings& settings, uint32_t width,
                                                uint32_t height, int time_base_num, int time_base_den,
                                                int rate_num, int rate_den, AVBufferRef* hw_frames) {
    std::string name = TRY(ffmpeg_c_string(settings.name));
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec) return common::fail(fmt::format("no encoder {}", settings.name));
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return common::fail(fmt::format("opening {}", settings.name), ffmpeg_error_text(AVERROR(ENOMEM)));

    context->width = static_cast<int>(width);
    context->height = static_cast<int>(height);
    // P010 is wanted only for ten-bit HEVC, and encoder_pixel_format may still swap in the codec's
    // first listed format.
    AVPixelFormat wanted = settings.hevc && settings.ten_bit ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
    context->pix_fmt = encoder_pixel_format(codec, wanted);
    // With hardware frames the pixel format is always VideoToolbox. av_buffer_ref adds a reference
    // of the context's own, so the caller's reference stays the caller's.
    if (hw_frames) {
        context->pix_fmt = AV_PIX_FMT_VIDEOTOOLBOX;
        context->hw_frames_ctx = av_buffer_ref(hw_frames);
    }
    context->time_base = AVRational{time_base_num, time_base_den};
    context->framerate = AVRational{rate_num, rate_den};
    context->sample_aspect_ratio = AVRational{1, 1};
    // The peak rate is never below the mean rate, and the buffer holds two seconds at the peak.
    // For example, kbps 5000 and max_kbps 8000 give bit_rate 5,000,000, maxrate 8,000,000 and a
    // buffer of 16,000,000, capped at INT32_MAX.
    uint32_t max_kbps = std::max(settings.kbps, settings.max_kbps);
    context->bit_rate = int64_t(settings.kbps) * 1000;
    context->rc_max_rate = int64_t(max_kbps) * 1000;
    context->rc_buffer_size = static_cast<int>(std::min<int64_t>(int64_t(max_kbps) * 2000, INT32_MAX));
    // keyint wins when it is not zero. Otherwise the GOP is twice the frame rate, rounded: 25/1
    // gives 50 and 30000/1001 gives 60. A rate_den of 0 keeps the default of 50.
    int gop = 50;
    if (settings.keyint != 0) {
        gop = static_cast<int>(std::min<uint32_t>(settings.keyint, INT32_MAX));
    } else if (rate_den > 0) {
        double twice = std::round(double(rate_num) / double(rate_den) * 2.0);
        gop = std::isnan(twice) ? 0 : static_cast<int>(std::clamp(twice, double(INT32_MIN), double(INT32_MAX)));
    }
    context->gop_size = gop;
    context->keyint_min = gop;
    context->max_b_frames = 0;
    context->color_primaries = AVColorPrimaries(settings.colours.primaries);
    context->color_trc = AVColorTransferCharacteristic(settings.colours.transfer);
    context->colorspace = AVColorSpace(settings.colours.matrix);
    context->color_range = AVCOL_RANGE_MPEG;
    // Puts the codec headers in the context's extradata, not in front of each key frame.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Left at one thread, the software encoders run far slower than they can.
    context->thread_count = 0;

    Dictionary options;
    AVDictionary** opts = options.address();
    // Private options are chosen by the name's suffix, and other encoders, such as libopenh264 and
    // libkvazaar, get none.
    if (ends_with(name, "_videotoolbox")) {
        av_dict_set(opts, "realtime", "0", 0);
        av_dict_set(opts, "allow_sw", "0", 0);
        av_dict_set(opts, "prio_speed", "1", 0);
        av_dict_set(opts, "profile",
                    settings.hevc ? (settings.ten_bit ? "main10" : "main") : "high", 0);
    } else if (ends_with(name, "_nvenc")) {
        av_dict_set(opts, "preset", "p4", 0);
    } else if (ends_with(name, "_qsv")) {
        av_dict_set(opts, "preset", "faster", 0);
    } else if (ends_with(name, "_amf")) {
        av_dict_set(opts, "quality", "speed", 0);
    } else if (ends_with(name, "_mf")) {
        av_dict_set(opts, "hw_encoding", "1", 0);
    }
    int code = avcodec_open2(context.get(), codec, opts);
    if (code < 0) return common::fail(fmt::format("opening {}", settings.name), ffmpeg_error_text(code));
    // The pixel format is read back after the open, so callers see the format the encoder finally
    // took.
    VideoEncoder encoder{std::move(context), PacketPtr(av_packet_alloc()), 0};
    encoder.pixel_format = encoder.context->pix_fmt;
    return encoder;
}

common::Result<VideoDecoder> open_video_decoder(const AVCodecParameters* parameters, int time_base_num,
                                                int time_base_den, bool use_hw) {
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec) return common::fail(fmt::format("no decoder for {}", avcodec_get_name(parameters->codec_id)));
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return common::fail("opening the decoder", ffmpeg_error_text(AVERROR(ENOMEM)));
    avcodec_parameters_to_context(context.get(), parameters);
    context->pkt_timebase = AVRational{time_base_num, time_base_den};
    context->thread_count = 0;
    // Thread count 0 lets FFmpeg choose the count, with both frame and slice threading allowed.
    context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    bool hardware = false;
    // When the device cannot be created, the decoder opens in software and hardware stays false.
    if (use_hw && hardware_decodable(parameters->codec_id)) {
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VIDEOTOOLBOX, nullptr, nullptr, 0) >= 0) {
            context->hw_device_ctx = device;  // the context takes the reference
            context->get_format = pick_videotoolbox_format;
            hardware = true;
        }
    }
    TRY(check_ffmpeg_code(avcodec_open2(context.get(), codec, nullptr), "opening the decoder"));
    return VideoDecoder{std::move(context), FramePtr(av_frame_alloc()), FramePtr(av_frame_alloc()),
                        PacketPtr(av_packet_alloc()), hardware, false};
}

common::Result<SoundDecoder> open_sound_decoder(const AVCodecParameters* parameters, int time_base_num,
                                                int time_base_den, int out_rate,
                                                std::optional<uint32_t> channel) {
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec) return common::fail("no decoder for this sound");
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return common::fail("opening the sound decoder", ffmpeg_error_text(AVERROR(ENOMEM)));
    avcodec_parameters_to_context(context.get(), parameters);
    context->pkt_timebase = AVRational{time_base_num, time_base_den};
    TRY(check_ffmpeg_code(avcodec_open2(context.get(), codec, nullptr), "opening the sound decoder"));
    // The check runs after the open. A negative channel count counts as 0, so every channel is
    // refused. The channel counts from 0 here but is reported from 1, so channel 2 of a stereo
    // source reports "there is no channel 3".
    int channels = std::max(0, parameters->ch_layout.nb_channels);
    if (channel && *channel >= uint32_t(channels)) {
        return common::fail(fmt::format("this sound has {} channels, there is no channel {}", channels,
                                        uint64_t(*channel) + 1));
    }
    SoundDecoder decoder;
    decoder.channel = channel;
    decoder.context = std::move(context);
    decoder.frame.reset(av_frame_alloc());
    decoder.packet.reset(av_packet_alloc());
    decoder.out_rate = out_rate;
    return decoder;
}

std::string choose_sound_encoder() {
    return avcodec_find_encoder_by_name("aac_at") ? "aac_at" : "aac";
}

common::Result<SoundEncoder> open_sound_encoder(const std::string& name, int64_t bit_rate, int sample_rate,
                                                int channels) {
    std::string c_name = TRY(ffmpeg_c_string(name));
    const AVCodec* codec = avcodec_find_encoder_by_name(c_name.c_str());
    if (!codec) return common::fail(fmt::format("no encoder {}", name));
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return common::fail(fmt::format("opening {}", name), ffmpeg_error_text(AVERROR(ENOMEM)));
    context->sample_rate = sample_rate;
    av_channel_layout_default(&context->ch_layout, channels);
    // FFmpeg 5.1 lists the formats on the codec itself.
    AVSampleFormat format = AV_SAMPLE_FMT_FLTP;
    if (codec->sample_fmts) {
        for (AVSampleFormat preferred : {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16}) {
            bool listed = false;
            for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
                listed = listed || *f == preferred;
            }
            if (listed) {
                format = preferred;
                break;
            }
        }
    }
    context->sample_fmt = format;
    context->bit_rate = bit_rate;
    // A time base of one sample means time stamps count samples, matching samples_sent.
    context->time_base = AVRational{1, sample_rate};
    context->profile = FF_PROFILE_AAC_LOW;
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    TRY(check_ffmpeg_code(avcodec_open2(context.get(), codec, nullptr), fmt::format("opening {}", name)));
    return SoundEncoder{std::move(context), FramePtr(av_frame_alloc()), PacketPtr(av_packet_alloc()), 0};
}

}  // namespace engine
