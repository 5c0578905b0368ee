/*
 * Decodes and encodes through FFmpeg codec contexts. A packet view is copied into the decoder's
 * AVPacket and sent; each picture that comes out, moved off VideoToolbox memory unless kept, goes
 * to a callback. Each sound frame goes through swresample into planar float at the decoder's
 * output rate and channel count, appended per channel to SampleLists; the converter lives on the
 * SoundDecoder and is drained before it is rebuilt and at the end of input. Encoding takes those
 * lists in chunks, writes them in the encoder's sample format and collects the packets; an empty
 * packet or a null frame drains.
 */
#include "engine/transcode.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace engine {
namespace {

// An empty view sends a null packet, which flushes the decoder; that call's result is ignored.
// Otherwise the bytes are copied into a newly allocated packet, sent, and the packet is released
// again whatever the outcome. The send's code and damaged_in_a_row then go to skip_damaged.
common::Result<void> send_packet(AVCodecContext* context, AVPacket* packet, const std::optional<PacketView>& view,
                                 std::string_view words, bool keep_dts, int& damaged_in_a_row) {
    if (!view) {
        avcodec_send_packet(context, nullptr);
        return {};
    }
    av_packet_unref(packet);
    TRY(check_ffmpeg_code(av_new_packet(packet, static_cast<int>(view->data.size())), words));
    if (!view->data.empty()) std::memcpy(packet->data, view->data.data(), view->data.size());
    // A missing pts stays missing: the decoder's guess from the dts is right for B-pictures.
    packet->pts = view->has_pts ? view->pts : AV_NOPTS_VALUE;
    // Sound passes keep_dts false, so its dts copies pts, and a missing pts leaves both missing.
    packet->dts = keep_dts ? view->dts : packet->pts;
    if (view->key) packet->flags |= AV_PKT_FLAG_KEY;
    int code = avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    return skip_damaged(code, damaged_in_a_row, words);
}

// The bytes are copied so the caller can unref the packet at once; dts falls back to pts when the
// encoder gave none.
void append_encoded(AVPacket* packet, bool always_key, std::vector<EncodedPacket>& out) {
    EncodedPacket encoded;
    encoded.data.assign(packet->data, packet->data + packet->size);
    encoded.pts = packet->pts;
    encoded.dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    encoded.key = always_key || (packet->flags & AV_PKT_FLAG_KEY) != 0;
    out.push_back(std::move(encoded));
}

// Takes every packet the encoder has ready. Any negative code ends the loop, whether it means more
// input is needed, the end, or an error, and none is reported.
void receive_packets(AVCodecContext* context, AVPacket* packet, bool always_key, std::vector<EncodedPacket>& out) {
    while (avcodec_receive_packet(context, packet) >= 0) {
        append_encoded(packet, always_key, out);
        av_packet_unref(packet);
    }
}

// One channel of a frame as float, by sample format; formats without a rule give 0.
void take_channel(const AVFrame* frame, uint32_t channel, std::vector<float>& out) {
    // Planar formats keep one channel per plane (stride 1); packed ones interleave, so the sample
    // is at i * channels + channel in plane 0. For example, in packed stereo channel 1 is read
    // from elements 1, 3, 5, …
    const int n = frame->nb_samples;
    const int stride = av_sample_fmt_is_planar(AVSampleFormat(frame->format)) ? 1 : frame->ch_layout.nb_channels;
    const int plane = stride == 1 ? int(channel) : 0;
    const int offset = stride == 1 ? 0 : int(channel);
    const uint8_t* data = frame->extended_data[plane];
    out.resize(size_t(std::max(n, 0)));
    auto fill = [&](auto convert, auto* typed) {
        for (int i = 0; i < n; ++i) out[size_t(i)] = convert(typed[size_t(i) * size_t(stride) + size_t(offset)]);
    };
    switch (AVSampleFormat(frame->format)) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
        // Unsigned 8-bit centres on 128, so 128 gives 0.0 and 0 gives -1.0; signed formats divide
        // by their negative full scale, so -32768 gives -1.0.
        fill([](uint8_t x) { return (float(x) - 128.0f) / 128.0f; }, data);
        break;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
        fill([](int16_t x) { return float(x) / 32768.0f; }, reinterpret_cast<const int16_t*>(data));
        break;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
        fill([](int32_t x) { return float(double(x) / 2147483648.0); }, reinterpret_cast<const int32_t*>(data));
        break;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
        fill([](float x) { return x; }, reinterpret_cast<const float*>(data));
        break;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
        fill([](double x) { return float(x); }, reinterpret_cast<const double*>(data));
        break;
    default:
        std::fill(out.begin(), out.end(), 0.0f);
    }
}

// Converts `count` input samples (nothing = drain) and appends the output.
common::Result<void> convert_into(SoundDecoder& decoder, const uint8_t* const* input, int count, int room,
                                  SampleLists& lists) {
    // Each list is grown by room before the call, and its new tail is the output plane. Channels
    // past the lists' count are written to spare buffers that are thrown away. Afterwards each
    // list is cut back to what was actually made; on an error, made is negative and the list
    // returns to its old size.
    const size_t channels = size_t(decoder.out_channels);
    std::vector<size_t> starts(channels, 0);
    std::vector<std::vector<float>> spare;
    std::vector<uint8_t*> planes(channels);
    for (size_t k = 0; k < channels; ++k) {
        if (k < lists.size()) {
            starts[k] = lists[k].size();
            lists[k].resize(starts[k] + size_t(room));
            planes[k] = reinterpret_cast<uint8_t*>(lists[k].data() + starts[k]);
        } else {
            spare.emplace_back(size_t(room));
            planes[k] = reinterpret_cast<uint8_t*>(spare.back().data());
        }
    }
    // A null input with count 0 asks the converter for the samples it still holds.
    int made = swr_convert(decoder.resampler.get(), planes.data(), room, const_cast<const uint8_t**>(input), count);
    for (size_t k = 0; k < channels && k < lists.size(); ++k) {
        lists[k].resize(starts[k] + size_t(std::max(made, 0)));
    }
    if (made < 0) return common::fail("decoding the sound", ffmpeg_error_text(made));
    return {};
}

common::Result<void> drain_resampler(SoundDecoder& decoder, SampleLists& lists) {
    if (!decoder.resampler) return {};
    // One call with room for 4096 samples per channel.
    return convert_into(decoder, nullptr, 0, 4096, lists);
}

// FFmpeg's default layout for the count; past the counts it knows (a 12-channel
// WAVE file without a mask), the first that many channels of its order.
AVChannelLayout default_layout(int channels) {
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    // Native layouts, and counts outside 1..63, are returned as FFmpeg gives them. For example, 12
    // channels with no native default become the mask (1 << 12) - 1, the twelve lowest channel
    // bits.
    if (layout.order == AV_CHANNEL_ORDER_NATIVE || channels <= 0 || channels > 63) return layout;
    av_channel_layout_uninit(&layout);
    av_channel_layout_from_mask(&layout, (uint64_t(1) << channels) - 1);
    return layout;
}

common::Result<void> prepare_resampler(SoundDecoder& decoder, const AVFrame* frame, SampleLists& lists) {
    // These four values key the converter. With a chosen channel the input is the one float plane
    // made by take_channel. A non-native order has no mask, so the order, shifted to bit 60,
    // stands in its place, and a change of order also rebuilds the converter.
    const bool chosen = decoder.channel.has_value();
    const AVChannelLayout& layout = frame->ch_layout;
    const int format = chosen ? AV_SAMPLE_FMT_FLTP : frame->format;
    const int channels = chosen ? 1 : layout.nb_channels;
    const uint64_t mask = chosen ? AV_CH_LAYOUT_MONO
                                 : (layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask
                                                                            : uint64_t(layout.order) << 60);
    if (decoder.resampler && format == decoder.in_format && frame->sample_rate == decoder.in_rate &&
        channels == decoder.in_channels && mask == decoder.in_mask) {
        return {};
    }
    // A new kind of frame: finish the old converter's samples, then start over.
    TRY(drain_resampler(decoder, lists));
    decoder.resampler.reset();

    AVChannelLayout out_layout{};
    av_channel_layout_default(&out_layout, decoder.out_channels);
    AVChannelLayout in_layout{};
    if (chosen) {
        av_channel_layout_default(&in_layout, 1);
    } else if (layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        in_layout = default_layout(layout.nb_channels);
    } else if (av_channel_layout_copy(&in_layout, &layout) < 0) {
        return common::fail("preparing the sound converter");
    }
    SwrContext* raw = nullptr;
    // The output is always planar float, in the default layout for out_channels, at out_rate.
    int code = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_FLTP, decoder.out_rate, &in_layout,
                                   AVSampleFormat(format), frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_uninit(&out_layout);
    ResamplerPtr resampler(raw);
    if (code < 0 || !resampler || swr_init(resampler.get()) < 0) return common::fail("preparing the sound converter");
    decoder.resampler = std::move(resampler);
    decoder.in_format = format;
    decoder.in_rate = frame->sample_rate;
    decoder.in_channels = channels;
    decoder.in_mask = mask;
    return {};
}

common::Result<void> convert_frame(SoundDecoder& decoder, const AVFrame* frame, SampleLists& lists) {
    // The channel is counted from 0 and the message counts from 1: asking for channel 2 of a
    // stereo frame reads "there is no channel 3".
    if (decoder.channel && *decoder.channel >= uint32_t(std::max(frame->ch_layout.nb_channels, 0))) {
        // A later frame may carry fewer channels than the stream declared.
        return common::fail(fmt::format("this sound has {} channels, there is no channel {}",
                                        std::max(frame->ch_layout.nb_channels, 0), uint64_t(*decoder.channel) + 1));
    }
    TRY(prepare_resampler(decoder, frame, lists));
    const uint8_t* const* input = frame->extended_data;
    const uint8_t* chosen_plane = nullptr;
    if (decoder.channel) {
        // scratch holds the chosen channel as floats, and input points the converter at that
        // single plane.
        take_channel(frame, *decoder.channel, decoder.scratch);
        chosen_plane = reinterpret_cast<const uint8_t*>(decoder.scratch.data());
        input = &chosen_plane;
    }
    // Room is the converter's estimate plus 64 samples of margin; when the estimate is below 1 (an
    // error, for example), room is 64. For example, 1024 samples at an unchanged rate give about
    // 1088.
    int expected = swr_get_out_samples(decoder.resampler.get(), frame->nb_samples);
    int room = expected < 1 ? 64 : expected + 64;
    return convert_into(decoder, input, frame->nb_samples, room, lists);
}

}  // namespace

PacketView view_of(const OwnedPacket& packet) {
    return PacketView{std::span<const uint8_t>(packet.data), packet.pts, packet.dts, packet.key, packet.has_pts};
}

common::Result<void> decode_packet(VideoDecoder& decoder, const std::optional<PacketView>& packet,
                                   const PictureCallback& on_picture) {
    AVCodecContext* context = decoder.context.get();
    // Pictures keep their decoding stamps, unlike sound.
    TRY(send_packet(context, decoder.packet.get(), packet, "decoding", true, decoder.damaged_in_a_row));
    AVFrame* picture = decoder.picture.get();
    AVFrame* transfer = decoder.transfer.get();
    while (avcodec_receive_frame(context, picture) >= 0) {
        AVFrame* given = picture;
        // Hardware frames are copied into transfer in system memory, and their properties with
        // them, so stamps survive. keep_hardware hands the VideoToolbox frame over as it is.
        if (picture->format == AV_PIX_FMT_VIDEOTOOLBOX && !decoder.keep_hardware) {
            int code = av_hwframe_transfer_data(transfer, picture, 0);
            if (code >= 0) code = av_frame_copy_props(transfer, picture);
            if (code < 0) {
                av_frame_unref(picture);
                av_frame_unref(transfer);
                return common::fail("copying the picture from the video engine", ffmpeg_error_text(code));
            }
            given = transfer;
        }
        if (given->pts == AV_NOPTS_VALUE) given->pts = picture->best_effort_timestamp;
        auto result = on_picture(given);
        // Both frames are released before the result is checked, so a failing callback leaves
        // neither one held.
        av_frame_unref(picture);
        av_frame_unref(transfer);
        if (!result) return result;
    }
    return {};
}

common::Result<void> decode_sound_packet(SoundDecoder& decoder, const std::optional<PacketView>& packet,
                                         SampleLists& lists) {
    AVCodecContext* context = decoder.context.get();
    TRY(send_packet(context, decoder.packet.get(), packet, "decoding the sound", false, decoder.damaged_in_a_row));
    AVFrame* frame = decoder.frame.get();
    while (avcodec_receive_frame(context, frame) >= 0) {
        // Set from the first frame decoded and never changed afterwards.
        if (!decoder.first_pts) {
            decoder.first_pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
        }
        auto converted = convert_frame(decoder, frame, lists);
        av_frame_unref(frame);
        if (!converted) return converted;
    }
    // When draining, the converter's remaining samples follow the decoder's last frames.
    if (!packet) TRY(drain_resampler(decoder, lists));
    return {};
}

common::Result<void> encode_frame(VideoEncoder& encoder, AVFrame* picture, bool force_key,
                                  std::vector<EncodedPacket>& out) {
    AVCodecContext* context = encoder.context.get();
    if (picture) {
        // AV_PICTURE_TYPE_NONE leaves the frame type to the encoder; a null frame starts draining.
        picture->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        TRY(check_ffmpeg_code(avcodec_send_frame(context, picture), "encoding"));
    } else {
        avcodec_send_frame(context, nullptr);
    }
    receive_packets(context, encoder.packet.get(), false, out);
    return {};
}

common::Result<void> encode_sound(SoundEncoder& encoder, SampleLists& lists, bool flush,
                                  std::vector<EncodedPacket>& out) {
    AVCodecContext* context = encoder.context.get();
    // The lists must hold at least the encoder's channel count, and at least one. chunk is the
    // encoder's frame size but never below 1024: a frame_size of 0 gives 1024.
    const size_t channels = size_t(std::max(context->ch_layout.nb_channels, 1));
    if (lists.size() < channels) return common::fail("encoding the sound", ffmpeg_error_text(AVERROR(EINVAL)));
    AVFrame* frame = encoder.frame.get();
    const size_t chunk = size_t(std::max(context->frame_size, 1024));
    for (;;) {
        size_t available = lists[0].size();
        for (size_t c = 1; c < channels; ++c) available = std::min(available, lists[c].size());
        // Without flush, fewer than chunk samples stay in the lists for the next call. With flush
        // the short rest is sent as one last frame, and the next pass finds 0 and drains the
        // encoder. For example, 2500 samples give frames of 1024, 1024 and 452, then the drain.
        if (available < chunk) {
            if (!flush) return {};
            if (available == 0) {
                avcodec_send_frame(context, nullptr);
                receive_packets(context, encoder.packet.get(), true, out);
                return {};
            }
        }
        const size_t count = std::min(available, chunk);
        av_frame_unref(frame);
        frame->nb_samples = int(count);
        frame->format = context->sample_fmt;
        frame->sample_rate = context->sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0) {
            return common::fail("an audio frame", ffmpeg_error_text(AVERROR(ENOMEM)));
        }
        TRY(check_ffmpeg_code(av_frame_get_buffer(frame, 0), "an audio frame"));
        for (size_t c = 0; c < channels; ++c) {
            const std::vector<float>& list = lists[c];
            switch (context->sample_fmt) {
            case AV_SAMPLE_FMT_FLTP:
                std::memcpy(frame->data[c], list.data(), count * sizeof(float));
                break;
            case AV_SAMPLE_FMT_FLT: {
                float* dst = reinterpret_cast<float*>(frame->data[0]);
                for (size_t i = 0; i < count; ++i) dst[channels * i + c] = list[i];
                break;
            }
            // Every format other than the two float ones is written as packed 16-bit. NaN becomes
            // 0, and anything else is clamped to ±1 and scaled by 32767.
            default: {
                int16_t* dst = reinterpret_cast<int16_t*>(frame->data[0]);
                auto to16 = [](float x) { return x == x ? int16_t(std::clamp(x, -1.0f, 1.0f) * 32767.0f) : int16_t(0); };
                for (size_t i = 0; i < count; ++i) dst[channels * i + c] = to16(list[i]);
            }
            }
        }
        // The samples just copied are removed from the front of each list, so the lists keep only
        // what has not been sent.
        for (size_t c = 0; c < channels; ++c) {
            lists[c].erase(lists[c].begin(), lists[c].begin() + std::ptrdiff_t(count));
        }
        // pts is the number of samples sent before this frame.
        frame->pts = encoder.samples_sent;
        encoder.samples_sent += int64_t(count);
        int code = avcodec_send_frame(context, frame);
        av_frame_unref(frame);
        TRY(check_ffmpeg_code(code, "encoding the sound"));
        receive_packets(context, encoder.packet.get(), true, out);
    }
}

}  // namespace engine
