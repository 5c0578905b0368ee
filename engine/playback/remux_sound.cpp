// Segment sound: decode a track's packets, resample to the track's grid, make
// the stereo pair or mix, and encode the AAC frames of the segment's window.
// Every segment cuts on the same 1024-sample grid from the presentation zero,
// so consecutive segments carry consecutive frames.
#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/playback/remux_internal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace engine {
namespace {

// Samples per AAC frame. Every frame the encoder is fed starts at a multiple of this, counted from
// the presentation zero, so segments share one grid.
constexpr int aac_frame = 1024;

// Division that rounds toward minus infinity rather than toward zero. For x = -1500 and d = 1024,
// q is -1 with remainder -476, and the signs differ, so the result is -2. That puts sound stamped
// before zero in the right frame.
int64_t floor_div(int64_t x, int64_t d) {
    int64_t q = x / d;
    return (x % d != 0 && (x < 0) != (d < 0)) ? q - 1 : q;
}

// ceil(x / 1024) as floor((x + 1023) / 1024), saturating at the top.
int64_t frames_up(int64_t x) {
    // Adding 1023 near the top would overflow, so the largest frame count is returned instead.
    // Otherwise frames_up(1025) = 2048 / 1024 = 2, frames_up(0) = 0 and frames_up(-1) = 0.
    if (x > std::numeric_limits<int64_t>::max() - (aac_frame - 1)) return std::numeric_limits<int64_t>::max() / aac_frame;
    return floor_div(x + aac_frame - 1, aac_frame);
}

// Owns one AVChannelLayout and releases it on destruction, so a layout copied or defaulted into it
// goes away with the holder.
struct ChannelLayout {
    AVChannelLayout layout{};
    ~ChannelLayout() { av_channel_layout_uninit(&layout); }
};

// Carries the decoder, a reused frame and packet, the converter and what it was built for, and the
// growing planar output from one packet to the next. The flush call must come last.
struct SoundDecodeState {
    CodecContextPtr context;
    FramePtr frame{av_frame_alloc()};
    PacketPtr packet{av_packet_alloc()};
    ResamplerPtr resampler;
    ChannelLayout made_for;  // the layout, format and rate of the frames the resampler takes
    int made_for_format = -1;
    int made_for_rate = 0;
    ChannelLayout out;
    AVRational stream_tb{0, 1};
    int rate = 0;
    // The presentation zero in samples at the output rate. Frame stamps have it subtracted, so
    // every position is relative to it.
    int64_t zero = 0;
    // Set once, by the first frame received: its position, or 0 if it had no stamp. Later frames
    // are placed against this plus the samples already kept.
    std::optional<int64_t> first;
    std::vector<std::vector<float>> channels;
    std::optional<std::string> error;
    int damaged = 0;  // packets refused one after another
};

// One packet (nothing = the flush); false to stop.
bool decode_sound_packet(SoundDecodeState& s, const OwnedPacket* owned) {
    if (owned) {
        av_packet_unref(s.packet.get());
        // If allocation fails, the send is skipped and the negative code goes to skip_damaged,
        // just as a refused send would.
        int code = av_new_packet(s.packet.get(), int(owned->data.size()));
        if (code >= 0) {
            if (!owned->data.empty()) std::memcpy(s.packet->data, owned->data.data(), owned->data.size());
            s.packet->pts = owned->pts;
            s.packet->dts = owned->dts;
            s.packet->duration = owned->duration;
            code = avcodec_send_packet(s.context.get(), s.packet.get());
        }
        av_packet_unref(s.packet.get());
        // A damaged packet is passed over, as the engine's other decoders do.
        if (auto skipped = skip_damaged(code, s.damaged, "decoding the sound"); !skipped) {
            s.error = skipped.error();
            return false;
        }
    } else {
        // An empty packet starts draining, so the loop below collects the frames the decoder still
        // holds. Its result is not checked.
        avcodec_send_packet(s.context.get(), nullptr);
    }
    while (avcodec_receive_frame(s.context.get(), s.frame.get()) >= 0) {
        AVFrame* f = s.frame.get();
        // A frame unlike those before (a damaged one that the decoder read
        // with other channels, or sound whose kind changes) gets a converter
        // of its own: one made for other frames reads past this one's data.
        if (!s.resampler || f->format != s.made_for_format || f->sample_rate != s.made_for_rate ||
            av_channel_layout_compare(&f->ch_layout, &s.made_for.layout) != 0) {
            SwrContext* swr = nullptr;
            // Whatever the input is, the converter writes planar float at the requested rate, in
            // the default layout for the requested channel count.
            int code = swr_alloc_set_opts2(&swr, &s.out.layout, AV_SAMPLE_FMT_FLTP, s.rate, &f->ch_layout,
                                           AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
            s.resampler.reset(swr);
            // The old layout is released before the copy; on any failure the converter is dropped
            // and decoding stops with an error.
            av_channel_layout_uninit(&s.made_for.layout);
            if (code < 0 || swr_init(swr) < 0 || av_channel_layout_copy(&s.made_for.layout, &f->ch_layout) < 0) {
                s.resampler.reset();
                s.error = "preparing the sound converter";
                av_frame_unref(f);
                return false;
            }
            s.made_for_format = f->format;
            s.made_for_rate = f->sample_rate;
        }
        // The stamp is rescaled from the stream time base to samples. For example, t = 90000 at
        // 1/90000 and a rate of 48000 gives 48000; with zero = 48000, at is 0.
        const int64_t t = f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
        const std::optional<int64_t> at =
            t != AV_NOPTS_VALUE ? std::optional<int64_t>(av_rescale_q(t, s.stream_tb, AVRational{1, s.rate}) - s.zero)
                                : std::nullopt;
        if (!s.first) s.first = at.value_or(0);
        // The converter's estimate of its output for this input, but never less than the input
        // count, so the zero-filled buffers have room.
        int room = std::max(swr_get_out_samples(s.resampler.get(), f->nb_samples), f->nb_samples);
        const size_t planes = size_t(s.out.layout.nb_channels);
        std::vector<std::vector<float>> buffers(planes, std::vector<float>(size_t(std::max(room, 0)), 0.0f));
        std::vector<uint8_t*> pointers(planes);
        for (size_t c = 0; c < planes; ++c) pointers[c] = reinterpret_cast<uint8_t*>(buffers[c].data());
        // n is the count of samples written. A negative n counts as nothing written, through
        // max(n, 0) and the n > skip test.
        int n = swr_convert(s.resampler.get(), pointers.data(), room,
                            const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        // A frame goes where its stamp puts it when that is further off than
        // the stamps' rounding: a gap in the sound (a recording whose sound
        // ended before its pictures, then the next one's) stays silent, and
        // sound over what came before is left out; so the sound lies the
        // same whichever packet decoding began with.
        int64_t skip = 0;
        // Where the next sample lands if the sound runs on without a break.
        const int64_t next = *s.first + int64_t(s.channels.empty() ? 0 : s.channels[0].size());
        // At least 10 ms of samples (480 at 48000). Stamps within this of next count as rounding
        // and the frame is appended where it falls.
        const int64_t slack = std::max(s.rate / 100, 1);
        if (at && *at > next + slack) {
            // Gap: with next = 1000, at = 2000 and slack = 480, every channel gets 1000 silent
            // samples before this frame.
            for (auto& channel : s.channels) channel.resize(channel.size() + size_t(*at - next), 0.0f);
        } else if (at && *at < next - slack) {
            // Overlap: with next = 2000 and at = 1500, the first 500 samples are dropped. The cap
            // at n can drop the whole frame.
            skip = std::min<int64_t>(next - *at, std::max(n, 0));
        }
        if (n > skip)
            for (size_t c = 0; c < planes && c < s.channels.size(); ++c)
                s.channels[c].insert(s.channels[c].end(), buffers[c].begin() + skip, buffers[c].begin() + n);
        // Releases the frame so the next receive can fill it again.
        av_frame_unref(f);
    }
    return true;
}

}  // namespace

// Decodes every packet given, then flushes. It returns nothing for an empty list or when no frame
// came out, and an error when opening, a packet or the converter fails. Positions count from
// start_dts at the output rate.
common::Result<std::optional<DecodedSound>> decode_sound_packets(const MediaInput& input, int stream,
                                                                 const std::vector<const OwnedPacket*>& packets,
                                                                 int rate, int channels, int64_t start_dts,
                                                                 int start_tb_num, int start_tb_den) {
    if (packets.empty()) return std::nullopt;
    const AVStream* st = input.get()->streams[stream];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return common::fail("no decoder for this sound");
    SoundDecodeState s;
    s.context.reset(avcodec_alloc_context3(codec));
    if (!s.context || !s.frame || !s.packet)
        return common::fail("opening the sound decoder", ffmpeg_error_text(AVERROR(ENOMEM)));
    int code = avcodec_parameters_to_context(s.context.get(), st->codecpar);
    if (code >= 0) {
        // Lets the decoder read packet stamps in the stream's time base.
        s.context->pkt_timebase = st->time_base;
        code = avcodec_open2(s.context.get(), codec, nullptr);
    }
    if (code < 0) return common::fail("opening the sound decoder", ffmpeg_error_text(code));
    av_channel_layout_default(&s.out.layout, channels);
    s.stream_tb = st->time_base;
    s.rate = rate;
    // Example: start_dts = 90000 at 1/90000 with a rate of 44100 gives a zero of 44100.
    s.zero = av_rescale_q(start_dts, AVRational{start_tb_num, start_tb_den}, AVRational{1, rate});
    s.channels.resize(size_t(channels));
    // A failing packet ends the loop, but the flush still runs. The error is reported only after
    // it.
    for (const OwnedPacket* packet : packets)
        if (!decode_sound_packet(s, packet)) break;
    decode_sound_packet(s, nullptr);
    if (s.error) return common::fail(*s.error);
    // No frame was decoded, so there is no position to report.
    if (!s.first) return std::nullopt;
    return DecodedSound{*s.first, std::move(s.channels)};
}

// Puts the first channel of each side into the left or right plane of a stereo result that spans
// both. Missing or short parts are zero. Left at 100 with 1000 samples and right at 0 with 500
// give start 0 and length 1100, with left copied at offset 100.
std::optional<DecodedSound> merge_stereo_pair(std::optional<DecodedSound> left, std::optional<DecodedSound> right) {
    if (!left && !right) return std::nullopt;
    auto length = [](const std::optional<DecodedSound>& s) { return int64_t(s->channels.empty() ? 0 : s->channels[0].size()); };
    int64_t start = std::numeric_limits<int64_t>::max();
    int64_t end = std::numeric_limits<int64_t>::min();
    for (const auto* side : {&left, &right}) {
        if (!*side) continue;
        start = std::min(start, (*side)->first);
        end = std::max(end, (*side)->first + length(*side));
    }
    DecodedSound merged;
    merged.first = start;
    merged.channels.assign(2, std::vector<float>(size_t(std::max<int64_t>(end - start, 0)), 0.0f));
    int c = 0;
    for (const auto* side : {&left, &right}) {
        if (*side && !(*side)->channels.empty()) {
            const auto& samples = (*side)->channels[0];
            // The offset is never negative, since start is the smallest first.
            std::copy(samples.begin(), samples.end(), merged.channels[size_t(c)].begin() + ((*side)->first - start));
        }
        ++c;
    }
    return merged;
}

// Acts only on two-channel sound, and only over the shorter channel's length.
void apply_mix_mode(DecodedSound& sound, MixMode mode) {
    if (sound.channels.size() != 2 || mode == MixMode::none) return;
    auto& l = sound.channels[0];
    auto& r = sound.channels[1];
    const size_t n = std::min(l.size(), r.size());
    for (size_t k = 0; k < n; ++k) {
        switch (mode) {
        // The sum is scaled by about 1/√2, so two full-scale channels give about 1.414 rather than
        // 2.
        case MixMode::mono: l[k] = r[k] = (l[k] + r[k]) * 0.70710677f; break;
        case MixMode::left: r[k] = l[k]; break;
        case MixMode::right: l[k] = r[k]; break;
        case MixMode::reverse: std::swap(l[k], r[k]); break;
        case MixMode::none: break;
        }
    }
}

// Encodes the frames that begin in [a, min(b, end of sound)). Example: a = 3000, b = 10000 and
// first = 0 with 20000 samples give af = 3, bf = 10, and frames 0..10 are encoded. Packets stamped
// 3072..9215 are kept, which is seven frames. A segment starting at 10000 then begins at frame 10.
common::Result<TrackFragment> encode_aac_fragment(uint32_t track_id, const std::optional<DecodedSound>& sound,
                                                  int64_t a, int64_t b, int rate, int channels, int64_t bit_rate) {
    TrackFragment fragment;
    fragment.track_id = track_id;
    if (!sound || sound->channels.empty()) return fragment;
    const int64_t length = int64_t(sound->channels[0].size());
    const int64_t end = std::min(b, sound->first + length);
    const int64_t af = frames_up(a);
    const int64_t bf = frames_up(end);
    // Set before the empty return, so a fragment with no samples still carries its place on the
    // grid. It is never negative.
    fragment.base_media_decode_time = std::max<int64_t>(af, 0) * aac_frame;
    if (bf <= af) return fragment;
    // Starts up to three frames early, but not before the frame holding the first sample. The
    // packets of these earlier frames are dropped by the filter below.
    const int64_t sf = std::max(af - 3, floor_div(sound->first, aac_frame));

    CodecContextPtr encoder = TRY(open_aac_encoder(rate, channels, bit_rate));
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!frame || !packet) return common::fail("an audio frame", ffmpeg_error_text(AVERROR(ENOMEM)));
    struct Kept {
        int64_t pts;
        Bytes data;
    };
    std::vector<Kept> kept;
    auto drain = [&] {
        while (avcodec_receive_packet(encoder.get(), packet.get()) >= 0) {
            kept.push_back({packet->pts, Bytes(packet->data, packet->data + packet->size)});
            av_packet_unref(packet.get());
        }
    };
    for (int64_t f = sf; f <= bf; ++f) {
        frame->nb_samples = aac_frame;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = rate;
        TRY(check_ffmpeg_code(av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout), "an audio frame"));
        TRY(check_ffmpeg_code(av_frame_get_buffer(frame.get(), 0), "an audio frame"));
        // At most eight planes are filled, and no more than the sound has.
        for (int c = 0; c < channels && c < 8 && size_t(c) < sound->channels.size(); ++c) {
            auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
            const auto& samples = sound->channels[size_t(c)];
            for (int k = 0; k < aac_frame; ++k) {
                // Maps a frame sample to a position in the sound. With f = 3, first = 100 and k =
                // 0, the index is 2972. Positions outside the sound are silent.
                int64_t index = aac_frame * f - sound->first + k;
                plane[k] = index >= 0 && index < int64_t(samples.size()) ? samples[size_t(index)] : 0.0f;
            }
        }
        frame->pts = aac_frame * f;
        int code = avcodec_send_frame(encoder.get(), frame.get());
        // The buffer is released each time; av_frame_get_buffer gives the next frame a new one.
        av_frame_unref(frame.get());
        TRY(check_ffmpeg_code(code, "encoding AAC"));
        drain();
    }
    // The flush yields the packets the encoder still holds, which may belong to frames in the
    // window.
    avcodec_send_frame(encoder.get(), nullptr);
    drain();

    bool based = false;
    for (Kept& k : kept) {
        // Only packets stamped inside the window's frames are kept, so consecutive segments never
        // share a frame.
        if (k.pts < aac_frame * af || k.pts >= aac_frame * bf) continue;
        if (!based) {
            // The base becomes the first kept packet's stamp, replacing the grid value set above.
            fragment.base_media_decode_time = k.pts;
            based = true;
        }
        fragment.samples.push_back({uint32_t(k.data.size()), uint32_t(aac_frame), 0, true});
        fragment.data.push_back(std::move(k.data));
    }
    return fragment;
}

common::Result<TrackFragment> sound_track_fragment(const Remuxer& r, const TrackPlan& entry,
                                                   const std::vector<const OwnedPacket*>& packets,
                                                   const std::vector<const OwnedPacket*>& right, int64_t a, int64_t b) {
    const int rate = int(entry.sample_rate);
    auto decode = [&](int stream, const std::vector<const OwnedPacket*>& list, int channels) {
        return decode_sound_packets(r.input, stream, list, rate, channels, r.start_dts, r.start_tb_num, r.start_tb_den);
    };
    std::optional<DecodedSound> sound;
    // StereoOne and StereoPair always encode two channels; only SoundEncode takes the plan's
    // count.
    int channels = 2;
    switch (entry.kind) {
    case TrackKind::SoundEncode:
        channels = int(entry.channels);
        sound = TRY(decode(entry.source, packets, channels));
        break;
    case TrackKind::StereoOne:
        sound = TRY(decode(entry.source, packets, 2));
        break;
    case TrackKind::StereoPair: {
        // Each side is decoded as mono from its own stream and packets, then joined as left and
        // right.
        auto left = TRY(decode(entry.source, packets, 1));
        auto right_sound = TRY(decode(entry.second_source, right, 1));
        sound = merge_stereo_pair(std::move(left), std::move(right_sound));
        break;
    }
    default:
        return common::fail("this track's sound is not encoded");
    }
    // The mix applies only to the stereo kinds, never to SoundEncode.
    if (sound && entry.kind != TrackKind::SoundEncode) apply_mix_mode(*sound, r.settings.mix);
    return encode_aac_fragment(entry.track_id, sound, a, b, rate, channels, entry.bit_rate);
}

}  // namespace engine
