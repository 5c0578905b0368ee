#include "engine/still.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixfmt.h>
}

#include "engine/ffmpeg.h"
#include "engine/media_io.h"
#include "engine/mended_seek.h"
#include "engine/picture_clock.h"
#include "engine/scalers.h"
#include "engine/transcode.h"

namespace engine {
namespace {

constexpr double kMaxWidth = 1200.0;
constexpr double kMaxHeight = 675.0;

uint32_t still_side(double value) {
    double rounded = std::round(value);
    if (!(rounded >= 0.0)) rounded = 0.0;
    rounded = std::min(rounded, 4294967295.0);
    uint32_t side = static_cast<uint32_t>(rounded);
    return side < 3 ? 2 : side;
}

int64_t seek_micros(double seconds) {
    double micros = std::trunc(seconds * 1'000'000.0);
    if (micros >= 9.2233720368547748e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(micros);
}

}  // namespace

PictureSize fit_still_size(int width, int height, int sar_num, int sar_den) {
    double w = width > 0 ? width : 1;
    double h = height > 0 ? height : 1;
    double ratio = (sar_num > 0 && sar_den > 0) ? double(sar_num) / double(sar_den) : 1.0;
    double d = w * ratio;
    double by_height = kMaxHeight / h;
    double scale = std::isnan(by_height) ? kMaxWidth / d : std::min(kMaxWidth / d, by_height);
    scale = std::min(scale, 1.0);
    return PictureSize{still_side(d * scale), still_side(h * scale)};
}

common::Result<StillPicture> still_job(std::optional<double> at, const std::string& path) {
    double target = at.value_or(1.0);
    if (auto off = engine_off_error()) return common::fail(*off);
    auto opened = open_media_input(path);
    if (!opened) return common::fail("opening the clip", opened.error());
    MediaInput input = std::move(*opened);
    AVFormatContext* format = input.get();

    int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return common::fail("This file has no picture.");
    AVStream* stream = format->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return common::fail("reading the picture", ffmpeg_error_text(AVERROR(ENOMEM)));
    TRY(check_ffmpeg_code(avcodec_parameters_to_context(context.get(), stream->codecpar), "reading the picture"));
    if (!codec) return common::fail("This picture can't be decoded here", ffmpeg_error_text(AVERROR_DECODER_NOT_FOUND));
    // Automatic threads: a still at 30 s would otherwise take twice the ffmpeg CLI's time.
    context->thread_count = 0;
    TRY(check_ffmpeg_code(avcodec_open2(context.get(), codec, nullptr), "This picture can't be decoded here"));

    // Times count from the clip's start: M2TS stamps begin at 1.4 s or later.
    const double start = format->start_time != AV_NOPTS_VALUE ? double(format->start_time) / 1'000'000.0 : 0.0;
    // Held within the first half of the clip. The container's length of
    // recordings joined end to end comes from stamps that broke: their length
    // is where the mended time line ends. Where the container's length leaves
    // the target alone and the stamps run on up to it, that length stands, so
    // that the file is not read twice as far as the still needs.
    target = std::max(target, 0.0);
    const double told = format->duration > 0 ? double(format->duration) / 1'000'000.0 : 0.0;
    const std::optional<double> unbroken = told >= 2 * target ? std::optional<double>(target) : std::nullopt;
    if (auto end = mended_end(path, input, 2 * target, start, unbroken)) {
        target = std::min(target, *end * 0.5);
    } else if (told > 0) {
        target = std::min(target, told * 0.5);
    }
    const double tick = av_q2d(stream->time_base);
    FramePtr picture(av_frame_alloc());
    FramePtr held(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!picture || !held || !packet) return common::fail("reading the picture", ffmpeg_error_text(AVERROR(ENOMEM)));
    const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    const int64_t frame_ticks =
        rate.num > 0 && rate.den > 0 ? av_rescale_q(1, av_inv_q(rate), stream->time_base) : 1;
    std::optional<PictureClock> clock;
    bool have_held = false;
    bool first_late = false;  // the first picture after the seek is already past the target
    // Takes every picture the decoder has; true once the still is chosen. The
    // still is the picture on show at the target, however many pictures come
    // before it: a picture that cannot be timed is none.
    auto take_pictures = [&]() {
        while (avcodec_receive_frame(context.get(), picture.get()) >= 0) {
            const std::optional<int64_t> stamp = clock->time_of(*picture);
            if (!stamp) {
                av_frame_unref(picture.get());
                continue;
            }
            const double time = double(*stamp) * tick - start;
            const bool chosen = time + 0.02 >= target;
            first_late = chosen && !have_held && time > target + 0.02;
            av_frame_unref(held.get());
            av_frame_move_ref(held.get(), picture.get());
            have_held = true;
            if (chosen) return true;
        }
        return false;
    };
    // MPEG streams: their stamps as a read from the start gives them, joined
    // recordings on the mended line, as previews show them.
    std::optional<MendedReading> reading;
    std::optional<KeyWatch> watch;  // the key picture decoding starts at
    // Reads from the seek point on; true when a still was chosen. A read that
    // fails fails the still, as it does every other job: the picture held
    // then is not the one asked for.
    auto decode_from = [&](std::optional<double> seek_to) -> common::Result<bool> {
        if (seek_to) {
            int64_t at_micros = seek_micros(*seek_to);
            // A failed seek is no failure: decoding goes on from where the input stands.
            avformat_seek_file(format, -1, std::numeric_limits<int64_t>::min(), at_micros, at_micros, 0);
        }
        clock.emplace(frame_ticks);
        int damaged = 0;
        for (;;) {
            const int code = av_read_frame(format, packet.get());
            if (code == AVERROR_EOF) {
                if (auto cause = input_cut_short(input)) return common::fail("reading the clip", *cause);
                return false;
            }
            // The demuxer resynchronises after damaged data.
            if (code == AVERROR_INVALIDDATA && ++damaged <= most_damaged_in_a_row) continue;
            if (code < 0) return common::fail("reading the clip", ffmpeg_error_text(code));
            damaged = 0;
            bool ours = packet->stream_index == index;
            // Pictures before the key picture would decode from a group they lack.
            if (ours && watch && !watch->passed()) {
                if (watch->met(packet.get())) {
                    watch.reset();
                } else if (!watch->passed()) {
                    ours = false;
                }
            }
            if (ours && reading) reading->mend(packet.get());
            if (ours) avcodec_send_packet(context.get(), packet.get());  // a refused packet is dropped
            av_packet_unref(packet.get());
            if (ours && take_pictures()) return true;
        }
    };
    // Reading from the very start takes a fresh input: a seek to the start of a
    // transport stream may land past its first pictures.
    auto from_the_start = [&]() -> common::Result<void> {
        auto again = open_media_input(path);
        if (!again) return common::fail("opening the clip", again.error());
        input = std::move(*again);
        format = input.get();
        return {};
    };

    bool found = false;
    if (stamps_may_break(format)) {
        // The key picture shown at or before the target is found by the file's
        // full read, and decoding starts there. The pictures shown before a
        // picture that could be the still (time + 0.02 at least the target)
        // are not needed.
        std::optional<KeyStart> key;
        if (target > 0.05) {
            auto found_key = find_key_start(path, input, index, target - 0.02, start, false);
            if (!found_key) return common::fail("reading the clip", found_key.error());
            key = *found_key;
            format = input.get();
        }
        if (key && key->position >= 0) {
            watch.emplace(*key);
            reading.emplace(MendedReading::of(path, input, key->position));
        } else {
            // The search moved the input; one just opened stands at the start.
            // The pictures before the target are passed over.
            if (target > 0.05) TRY(from_the_start());
            reading.emplace(MendedReading::of(path, input, -1));
        }
        found = TRY(decode_from(std::nullopt));
    } else if (target <= 0.05) {
        found = TRY(decode_from(std::nullopt));
    } else {
        // A seek may land on a picture that is not a key picture; the decoder
        // then starts at the next key picture, past the target, or gives
        // nothing when no key picture follows. Seek further back until the
        // first picture lands at or before the target; at the clip's start,
        // read from a fresh input and pass over the pictures before the target.
        for (double back = 0;; back = back == 0 ? 1 : back * 2) {
            if (target - back <= 0) {
                TRY(from_the_start());
                found = TRY(decode_from(std::nullopt));
                break;
            }
            found = TRY(decode_from(start + target - back));
            if (have_held && !first_late) break;
            avcodec_flush_buffers(context.get());
            av_frame_unref(held.get());
            have_held = false;
            first_late = false;
        }
    }
    if (!found && !have_held) {
        avcodec_send_packet(context.get(), nullptr);
        while (avcodec_receive_frame(context.get(), picture.get()) >= 0) {
            av_frame_unref(held.get());
            av_frame_move_ref(held.get(), picture.get());
            have_held = true;
        }
    }
    if (!have_held) return common::fail("No frame of this clip could be decoded.");

    const AVFrame& still = *held;
    PictureSize size = fit_still_size(still.width, still.height, still.sample_aspect_ratio.num,
                                      still.sample_aspect_ratio.den);
    CpuScaler scaler = make_cpu_scaler(int(size.width), int(size.height), AV_PIX_FMT_RGBA);
    AVFrame* rgba = TRY(scale_picture_cpu(scaler, still, "scaling the frame", "scaling the frame"));

    StillPicture result;
    result.width = size.width;
    result.height = size.height;
    const size_t row = size_t(size.width) * 4;
    result.pixels.resize(row * size.height);
    for (uint32_t y = 0; y < size.height; ++y) {
        std::memcpy(result.pixels.data() + row * y, rgba->data[0] + size_t(rgba->linesize[0]) * y, row);
    }
    return result;
}

common::Result<std::vector<uint8_t>> qf_still(const std::string& path, std::optional<double> at) {
    if (path.empty()) return std::vector<uint8_t>{0x01};
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return common::fail("that file isn't there");
    StillPicture still = TRY(still_job(at, path));
    std::vector<uint8_t> answer(8 + still.pixels.size());
    for (int i = 0; i < 4; ++i) {
        answer[size_t(i)] = uint8_t(still.width >> (8 * i));
        answer[size_t(4 + i)] = uint8_t(still.height >> (8 * i));
    }
    std::memcpy(answer.data() + 8, still.pixels.data(), still.pixels.size());
    return answer;
}

}  // namespace engine
