// Remux set-up: probe, track decisions, the initialisation segment written
// by FFmpeg's MP4/QuickTime muxer into memory, and the clip's numbers.
#include "engine/playback/remux.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <map>

#include "common/text.h"
#include "engine/ffmpeg.h"
#include "engine/playback/remux_internal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
}

namespace engine {
namespace {

// probe_packets reads at most this many packets, of any stream, wanted or not, before it settles
// for what it has.
constexpr int max_probe_packets = 2000;
// ...and, with what opening the file read, no more bytes than this: a
// muxer's padding or a picture that stops early must not make it read on.
constexpr int64_t max_probe_bytes = int64_t(16) << 20;
// Size of the AVIO buffer: the muxer's bytes reach append_muxer_output in chunks of up to this
// many, and whatever is left in it reaches the output only on avio_flush.
constexpr int muxer_buffer_bytes = 65536;

// Converts a stamp to seconds as ts × num / den, so 90000 in a 1/90000 time base gives 1.0. A zero
// denominator gives 0.0 rather than an infinity or a NaN.
double seconds_of(int64_t ts, int num, int den) { return den == 0 ? 0.0 : double(ts) * double(num) / double(den); }

uint32_t clamp_u32(double v) {
    // The negated test also catches NaN, so NaN, zero and negatives all give 0.
    if (!(v > 0)) return 0;
    // Saturates at the largest uint32_t; anything below that is truncated, so 2.9 gives 2.
    return v >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : uint32_t(v);
}

// Largest of the values that are numbers.
double max_of_numbers(std::initializer_list<double> values) {
    // Starts from minus infinity, so {NaN, 2.0, 0.5} gives 2.0, and a list of NaNs only gives
    // minus infinity.
    double best = -std::numeric_limits<double>::infinity();
    for (double v : values)
        if (!std::isnan(v)) best = std::max(best, v);
    return best;
}

// The header goes to a growable buffer; the buffer's address stays put while
// the muxer writes, since FFmpeg holds it as the I/O's opaque pointer.
struct MemoryMuxer {
    AVFormatContext* context = nullptr;
    AVIOContext* io = nullptr;
    // Freed last in free_memory_muxer, after the I/O and the context that point into it.
    std::unique_ptr<Bytes> bytes = std::make_unique<Bytes>();

    MemoryMuxer() = default;
    MemoryMuxer(const MemoryMuxer&) = delete;
    MemoryMuxer& operator=(const MemoryMuxer&) = delete;
    ~MemoryMuxer() { free_memory_muxer(); }

    // Each step checks for null, so a muxer that open_memory_muxer left half-made is freed too.
    // The I/O's current buffer pointer is freed, not the one first allocated. pb is cleared before
    // the context goes, so the context holds no pointer to the freed I/O.
    void free_memory_muxer() {
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (context) {
            context->pb = nullptr;
            avformat_free_context(context);
            context = nullptr;
        }
        bytes.reset();
    }
};

// The write callback that avio_alloc_context is given: the opaque pointer is the MemoryMuxer's
// Bytes. Every chunk is appended whole, and returning size reports all of it as taken.
int append_muxer_output(void* opaque, uint8_t* chunk, int size) {
    auto* bytes = static_cast<Bytes*>(opaque);
    bytes->insert(bytes->end(), chunk, chunk + size);
    return size;
}

common::Result<void> open_memory_muxer(MemoryMuxer& muxer, const std::string& format) {
    TRY(check_ffmpeg_code(avformat_alloc_output_context2(&muxer.context, nullptr, format.c_str(), nullptr),
                          "making the muxer"));
    // Until avio_alloc_context takes it, nothing owns this buffer, so each failure path below must
    // free it here. A context that was already made is freed by the MemoryMuxer's destructor.
    auto* buffer = static_cast<uint8_t*>(av_malloc(muxer_buffer_bytes));
    if (!buffer) return common::fail("making the muxer", ffmpeg_error_text(AVERROR(ENOMEM)));
    // Write flag 1 and no read or seek callback: the muxer can only append, never rewind.
    muxer.io = avio_alloc_context(buffer, muxer_buffer_bytes, 1, muxer.bytes.get(), nullptr,
                                  append_muxer_output, nullptr);
    if (!muxer.io) {
        av_free(buffer);
        return common::fail("making the muxer", ffmpeg_error_text(AVERROR(ENOMEM)));
    }
    muxer.context->pb = muxer.io;
    // Marks pb as the caller's own I/O, which free_memory_muxer releases itself.
    muxer.context->flags |= AVFMT_FLAG_CUSTOM_IO;
    return {};
}

// Strips whitespace from both ends, so "  Main \n" gives "Main"; text made only of whitespace
// gives an empty string.
std::string trimmed_tag_text(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    size_t begin = text.find_first_not_of(space);
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

std::optional<std::string> usable_track_name(const std::string& trimmed) {
    // Refuses empty names and any name with "Handler" anywhere in it, such as "SoundHandler".
    if (trimmed.empty() || trimmed.find("Handler") != std::string::npos) return std::nullopt;
    return trimmed;
}

// Takes only the first key that is present. If its value is refused, the search ends there and
// later keys are not tried. In stereo mode handler_name is never read.
std::optional<std::string> sound_track_name(const AVStream* stream, bool stereo) {
    std::vector<std::string_view> keys{"title", "track_name"};
    if (!stereo) keys.push_back("handler_name");
    for (std::string_view key : keys)
        if (auto tag = ffmpeg_dict_get(stream->metadata, key)) return usable_track_name(trimmed_tag_text(*tag));
    return std::nullopt;
}

bool copied_in_automatic_mode(AVCodecID id, const std::string& container) {
    switch (id) {
    case AV_CODEC_ID_MP3: case AV_CODEC_ID_AAC:
        return true;
    // FLAC: this muxer refuses it in MP4 as experimental. ALAC: the web
    // view's Media Source takes neither. Both become AAC like other sound.
    case AV_CODEC_ID_AC3: case AV_CODEC_ID_EAC3:
        // Before libavformat 60 the muxer writes their sample entry only from
        // a frame, which an empty moov never sees.
        return LIBAVFORMAT_VERSION_MAJOR >= 60;
    // avformat_query_codec gives 1 only for a definite yes; 0 or a negative answer sends the sound
    // to AAC instead.
    case AV_CODEC_ID_PCM_S16LE: case AV_CODEC_ID_PCM_S16BE: case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE: case AV_CODEC_ID_PCM_S32LE: case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE:
        // Only where the muxer can store PCM in MP4 (not before FFmpeg 6.1).
        return container == "mp4" &&
               avformat_query_codec(av_guess_format("mp4", nullptr, nullptr), id, FF_COMPLIANCE_NORMAL) == 1;
    default:
        return false;
    }
}

// ProRes is re-encoded too: the web view's Media Source takes no QuickTime
// fragments and no ProRes.
bool copied_picture(AVCodecID id) {
    // Only these four are copied; open_remuxer sends every other picture codec to
    // plan_picture_encode.
    return id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_MPEG4 || id == AV_CODEC_ID_H264 ||
           id == AV_CODEC_ID_HEVC;
}

// Filled by probe_packets. read_picture_facts measures the key frame spacing from key_pts,
// add_picture_track takes parameter sets from first_key, and open_remuxer takes the clip's start
// from first.
struct Probe {
    std::map<int, OwnedPacket> first;  // stream -> its first packet
    std::vector<int64_t> key_pts;      // picture key frames
    std::optional<Bytes> first_key;    // the first picture key packet's bytes
};

common::Result<Probe> probe_packets(const MediaInput& input, const std::vector<int>& wanted, int picture) {
    Probe probe;
    const AVIOContext* io = input.get()->pb;
    // The byte limit applies only once some wanted stream has a packet. A file whose wanted
    // streams appear late keeps reading, up to the packet limit.
    for (int read = 0; read < max_probe_packets && !(io && io->bytes_read > max_probe_bytes && !probe.first.empty());
         ++read) {
        auto packet = TRY(read_packet(input));
        if (!packet) break;
        int stream = int(packet->stream_index);
        // Packets of unwanted streams are skipped here, yet they still count toward
        // max_probe_packets.
        if (std::find(wanted.begin(), wanted.end(), stream) == wanted.end()) continue;
        if (stream == picture && packet->key) {
            probe.key_pts.push_back(packet->pts);
            // The key packet's bytes are copied here, before the packet may be moved into first
            // below.
            if (!probe.first_key) probe.first_key = packet->data;
        }
        // try_emplace keeps each stream's first packet; for a stream already present the packet is
        // not moved and is dropped.
        probe.first.try_emplace(stream, std::move(*packet));
        // With a picture stream, the probe also waits for a second key frame, so the spacing
        // between two keys can be measured. picture is -1 when there is no picture, so no wait.
        bool waiting_for_keys = picture >= 0 && probe.key_pts.size() < 2;
        if (!waiting_for_keys && probe.first.size() == wanted.size()) break;
    }
    // Fails only when no wanted packet was read at all.
    if (probe.first.empty()) return common::fail("nothing could be read");
    return probe;
}

void set_extradata(AVCodecParameters* par, const Bytes& bytes) {
    av_freep(&par->extradata);
    // Allocates 64 zeroed bytes past the end as padding for FFmpeg's parsers. If allocation fails,
    // the stream is left with no extradata and a size of 0.
    par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + 64));
    if (!par->extradata) {
        par->extradata_size = 0;
        return;
    }
    std::memcpy(par->extradata, bytes.data(), bytes.size());
    par->extradata_size = int(bytes.size());
}

// open_remuxer's working state, passed by reference to the helpers below. r is moved out as the
// result once every step has run.
struct SetUp {
    Remuxer r;
    const AVFormatContext* in = nullptr;
    std::vector<int> sound_streams;  // every sound stream, in stream order
    // Those FFmpeg could describe: a stream that a transport stream declares
    // but sends nothing in, or only from where its PIDs change, has no rate.
    std::vector<int> described_sound;
    Probe probe;
    std::optional<PictureEncodePlan> plan;
    // Overwritten by read_picture_facts when there is a picture.
    int rate_num = 25;
    int rate_den = 1;
};

// Adds the single output picture stream and its TrackPlan. It runs before add_sound_tracks, so the
// picture is the first trak, and open_remuxer pairs tracks[k] with traks[k] by position.
common::Result<void> add_picture_track(SetUp& s, AVFormatContext* out) {
    const AVStream* in = s.in->streams[s.r.picture_stream];
    AVStream* st = avformat_new_stream(out, nullptr);
    if (!st) return common::fail("making the muxer", ffmpeg_error_text(AVERROR(ENOMEM)));
    TrackPlan track;
    track.source = s.r.picture_stream;
    track.time_base_num = in->time_base.num;
    track.time_base_den = in->time_base.den;
    if (s.plan) {
        // The encoder is opened here only so that its codec parameters, including any global
        // header, can be copied into the stream. It is freed when this branch ends.
        VideoEncoder encoder = TRY(open_video_encoder(s.plan->settings, s.plan->width, s.plan->height,
                                                      in->time_base.num, in->time_base.den, s.rate_num,
                                                      s.rate_den));
        TRY(check_ffmpeg_code(avcodec_parameters_from_context(st->codecpar, encoder.context.get()),
                              "the playback stream's parameters"));
        st->time_base = in->time_base;
        st->avg_frame_rate = AVRational{s.rate_num, s.rate_den};
        track.kind = TrackKind::PictureEncode;
    } else {
        TRY(check_ffmpeg_code(avcodec_parameters_copy(st->codecpar, in->codecpar), "copying the picture's parameters"));
        const bool hevc = in->codecpar->codec_id == AV_CODEC_ID_HEVC;
        // HEVC is written with the "hvc1" sample entry; 0 for every other codec lets the muxer
        // choose its own tag.
        st->codecpar->codec_tag = hevc ? MKTAG('h', 'v', 'c', '1') : 0;
        st->time_base = in->time_base;
        st->avg_frame_rate = in->avg_frame_rate.num > 0 ? in->avg_frame_rate : in->r_frame_rate;
        // Annex B pictures get extradata built from the parameter sets of the first key packet.
        // This replaces extradata only when there is none or it is itself Annex B, so an existing
        // avcC or hvcC record is kept.
        if (s.r.annex_b != AnnexB::none && s.probe.first_key) {
            Bytes sets = annex_b_parameter_sets(*s.probe.first_key, hevc ? NalRule::hevc : NalRule::h264);
            AVCodecParameters* par = st->codecpar;
            bool replaceable = par->extradata_size <= 0 ||
                               is_annex_b(ByteSpan(par->extradata, size_t(par->extradata_size)));
            if (!sets.empty() && replaceable) set_extradata(par, sets);
        }
        track.kind = TrackKind::PictureCopy;
    }
    s.r.tracks.push_back(track);
    return {};
}

// Sound that segments decode must have a decoder in this build: refused now
// rather than by every segment.
common::Result<void> check_sound_decoder(const AVStream* source) {
    if (!avcodec_find_decoder(source->codecpar->codec_id)) return common::fail("no decoder for this sound");
    return {};
}

// The encoder lives only long enough to copy its parameters, including the global header that
// AV_CODEC_FLAG_GLOBAL_HEADER puts in extradata. The stream's time base is one sample, for example
// 1/48000.
common::Result<AVStream*> add_aac_stream(AVFormatContext* out, int rate, int channels, int64_t bit_rate) {
    CodecContextPtr encoder = TRY(open_aac_encoder(rate, channels, bit_rate));
    AVStream* st = avformat_new_stream(out, nullptr);
    if (!st) return common::fail("making the muxer", ffmpeg_error_text(AVERROR(ENOMEM)));
    TRY(check_ffmpeg_code(avcodec_parameters_from_context(st->codecpar, encoder.get()), "AAC parameters"));
    st->time_base = AVRational{1, rate};
    return st;
}

SoundTrackInfo describe_sound(const SetUp& s, int stream, std::string carried_as) {
    const AVStream* in = s.in->streams[stream];
    const AVCodecParameters* par = in->codecpar;
    SoundTrackInfo info;
    // A position among all sound streams, not only the described ones. With sound streams [1, 2,
    // 4], stream 4 gets index 2.
    info.index = uint64_t(std::find(s.sound_streams.begin(), s.sound_streams.end(), stream) - s.sound_streams.begin());
    info.codec = avcodec_get_name(par->codec_id);
    info.channels = uint32_t(std::max(par->ch_layout.nb_channels, 0));
    info.sample_rate = uint32_t(std::max(par->sample_rate, 0));
    // Prefers bits_per_raw_sample and falls back to the coded size. A negative value, like a
    // negative channel count or rate, is shown as 0.
    info.bits = uint32_t(std::max(par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : par->bits_per_coded_sample, 0));
    info.carried_as = std::move(carried_as);
    info.name = sound_track_name(in, s.r.settings.audio == AudioMode::stereo);
    return info;
}

common::Result<void> add_sound_tracks(SetUp& s, AVFormatContext* out) {
    const AudioMode mode = s.r.settings.audio;
    if (mode == AudioMode::stereo) {
        // Stereo mode makes at most one AAC track, and only from the first one or two described
        // streams; any others are ignored.
        if (s.described_sound.empty()) return {};
        int left = s.described_sound[0];
        const AVCodecParameters* lp = s.in->streams[left]->codecpar;
        // A pair only when the first stream has fewer than two channels and a second stream
        // exists. The second stream then becomes the right channel, and the rate is taken from the
        // left stream.
        bool pair = lp->ch_layout.nb_channels < 2 && s.described_sound.size() > 1;
        TRY(check_sound_decoder(s.in->streams[left]));
        if (pair) TRY(check_sound_decoder(s.in->streams[s.described_sound[1]]));
        AVStream* st = TRY(add_aac_stream(out, lp->sample_rate, 2, 192000));
        (void)st;
        TrackPlan track;
        track.kind = pair ? TrackKind::StereoPair : TrackKind::StereoOne;
        track.source = left;
        track.second_source = pair ? s.described_sound[1] : -1;
        track.time_base_num = s.in->streams[left]->time_base.num;
        track.time_base_den = s.in->streams[left]->time_base.den;
        track.bit_rate = 192000;
        track.sample_rate = uint32_t(lp->sample_rate);
        track.channels = 2;
        s.r.tracks.push_back(track);
        s.r.sound.push_back(describe_sound(s, left, pair ? "left" : "stereo"));
        if (pair) s.r.sound.push_back(describe_sound(s, s.described_sound[1], "right"));
        return {};
    }
    for (int stream : s.described_sound) {
        const AVStream* in = s.in->streams[stream];
        const AVCodecParameters* par = in->codecpar;
        // copy mode copies every stream, aac mode copies AAC only, and automatic mode asks
        // copied_in_automatic_mode.
        bool copy = mode == AudioMode::copy ||
                    (mode == AudioMode::aac && par->codec_id == AV_CODEC_ID_AAC) ||
                    (mode == AudioMode::automatic && copied_in_automatic_mode(par->codec_id, s.r.fmp4));
        TrackPlan track;
        track.source = stream;
        track.time_base_num = in->time_base.num;
        track.time_base_den = in->time_base.den;
        AVStream* st = nullptr;
        if (copy) {
            st = avformat_new_stream(out, nullptr);
            if (!st) return common::fail("making the muxer", ffmpeg_error_text(AVERROR(ENOMEM)));
            TRY(check_ffmpeg_code(avcodec_parameters_copy(st->codecpar, par), "copying the sound's parameters"));
            // The source container's tag may not suit the output, so 0 lets the muxer choose.
            st->codecpar->codec_tag = 0;
            st->time_base = in->time_base;
            track.kind = TrackKind::SoundCopy;
        } else {
            // Mono stays mono at 128 kb/s; any layout of two or more channels becomes stereo at
            // 192 kb/s, so 5.1 gives 2 channels at 192000.
            int channels = par->ch_layout.nb_channels < 2 ? 1 : 2;
            int64_t bit_rate = channels == 1 ? 128000 : 192000;
            TRY(check_sound_decoder(in));
            st = TRY(add_aac_stream(out, par->sample_rate, channels, bit_rate));
            track.kind = TrackKind::SoundEncode;
            track.bit_rate = bit_rate;
            track.sample_rate = uint32_t(par->sample_rate);
            track.channels = uint32_t(channels);
        }
        s.r.tracks.push_back(track);
        SoundTrackInfo info = describe_sound(s, stream, copy ? "copy" : "aac");
        // Only this branch writes a title into the output stream; stereo mode writes none.
        if (info.name) av_dict_set(&st->metadata, "title", info.name->c_str(), 0);
        s.r.sound.push_back(std::move(info));
    }
    return {};
}

void read_picture_facts(SetUp& s) {
    Remuxer& r = s.r;
    const AVStream* st = s.in->streams[r.picture_stream];
    const AVCodecParameters* par = st->codecpar;
    // A frame rate of 30000/1001 gives fps 29.97 and a frame duration of about 0.0334 s. A zero
    // denominator falls back to 25 fps, while a rate below 1 fps is held to a 1 s frame duration.
    AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    s.rate_num = rate.num;
    s.rate_den = rate.den;
    VideoInfo video;
    video.fps = rate.den > 0 ? double(rate.num) / double(rate.den) : 25.0;
    video.rate = fmt::format("{}/{}", rate.num, rate.den);
    r.frame_duration_s = 1.0 / std::max(video.fps, 1.0);
    r.picture_tb_num = st->time_base.num;
    r.picture_tb_den = st->time_base.den;
    const auto& keys = s.probe.key_pts;
    double gop = keys.size() >= 2 ? seconds_of(keys[1] - keys[0], st->time_base.num, st->time_base.den) : 0.0;
    // Counts the frames between the first two keys: a gap of 2.002 s at 29.97 fps rounds to 60.
    // With fewer than two keys the count is 0.
    video.gop_frames = gop > 0 ? clamp_u32(std::round(gop / r.frame_duration_s)) : 0;
    video.codec = avcodec_get_name(par->codec_id);
    const char* profile = avcodec_profile_name(par->codec_id, par->profile);
    video.profile = profile ? profile : "";
    video.width = uint32_t(std::max(par->width, 0));
    video.height = uint32_t(std::max(par->height, 0));
    const char* pix = av_get_pix_fmt_name(AVPixelFormat(par->format));
    video.pix_fmt = pix ? pix : "";
    r.video = video;

    if (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC) {
        const ByteSpan extradata = par->extradata && par->extradata_size > 0
                                       ? ByteSpan(par->extradata, size_t(par->extradata_size))
                                       : ByteSpan();
        // An avcC or hvcC record (version 1) means 4-byte lengths; sniffing them
        // would take a unit of 256 to 511 bytes (00 00 01 xx) for a start code.
        const bool record = !extradata.empty() && extradata[0] == 1;
        // Empty extradata counts as Annex B, as does a start code at the front of the first key
        // packet or of the extradata.
        bool framed = !record && (extradata.empty() || (s.probe.first_key && is_annex_b(*s.probe.first_key)) ||
                                  is_annex_b(extradata));
        r.annex_b = framed ? (par->codec_id == AV_CODEC_ID_H264 ? AnnexB::h264 : AnnexB::hevc) : AnnexB::none;
    }
    // For example, a target of 6 s with keys 10 s apart gives 10 s segments. A NaN target is
    // passed over, and the frame duration is the floor.
    r.segment_s = max_of_numbers({r.settings.segment_target, gop, r.frame_duration_s});
}

common::Result<void> plan_picture_encode(SetUp& s) {
    const AVStream* st = s.in->streams[s.r.picture_stream];
    const AVCodecParameters* par = st->codecpar;
    // Refused now rather than by every segment.
    if (!avcodec_find_decoder(par->codec_id))
        return common::fail(fmt::format("no decoder for {}", avcodec_get_name(par->codec_id)));
    PictureSize size = fit_picture_size(uint32_t(par->width), uint32_t(par->height), par->sample_aspect_ratio.num,
                                        par->sample_aspect_ratio.den, false, 0, s.r.settings.max_height);
    PictureEncodePlan plan;
    plan.width = size.width;
    plan.height = size.height;
    plan.rate_num = s.rate_num;
    plan.rate_den = s.rate_den;
    // 6000 kb/s up to 720 lines, 12000 above, with a peak of 1.5 times that, for example 9000.
    plan.settings.kbps = size.height <= 720 ? 6000 : 12000;
    plan.settings.max_kbps = plan.settings.kbps * 3 / 2;
    plan.settings.name = TRY(choose_video_encoder(false, false));
    plan.settings.hardware_decode = s.r.settings.hardware_decode;
    // Tagged as the clip's pictures are, which the scaler keeps: converting slows every picture.
    plan.settings.colours = source_colours(*par);
    // Opened once here to capture its global header; add_picture_track opens another one later for
    // the stream's parameters.
    VideoEncoder encoder = TRY(open_video_encoder(plan.settings, plan.width, plan.height, st->time_base.num,
                                                  st->time_base.den, s.rate_num, s.rate_den));
    const AVCodecContext* ctx = encoder.context.get();
    if (ctx->extradata && ctx->extradata_size > 0)
        plan.global_header.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    s.plan = std::move(plan);
    return {};
}

common::Result<void> write_init_segment(SetUp& s) {
    MemoryMuxer muxer;
    TRY(open_memory_muxer(muxer, s.r.fmp4));
    if (s.r.has_picture) TRY(add_picture_track(s, muxer.context));
    TRY(add_sound_tracks(s, muxer.context));
    Dictionary options;
    // empty_moov writes a moov with no samples, frag_custom leaves fragment cuts to the caller,
    // default_base_moof makes offsets count from each moof, and skip_trailer writes nothing at the
    // end.
    av_dict_set(options.address(), "movflags", "+frag_custom+empty_moov+default_base_moof+skip_trailer", 0);
    TRY(check_ffmpeg_code(avformat_write_header(muxer.context, options.address()), "writing the init segment"));
    // Without this flush, bytes still in the AVIO buffer would be missing from the segment.
    avio_flush(muxer.io);
    Bytes written = std::move(*muxer.bytes);
    // Of what the header wrote, only the ftyp and moov boxes are kept, in the order written.
    for (const BoxSpan& box : list_boxes(written))
        if (box.is("ftyp") || box.is("moov"))
            s.r.init_segment.insert(s.r.init_segment.end(), written.begin() + ptrdiff_t(box.start),
                                    written.begin() + ptrdiff_t(box.end));
    return {};
}

// Every key frame from a demuxer index that lists every frame (MP4, MOV),
// whose entries carry the decode times.
std::optional<ClipIndex> demuxer_index(const Remuxer& r) {
    AVStream* st = r.input.get()->streams[r.picture_stream];
    const int entries = avformat_index_get_entries_count(st);
    // Used only when the index has at least as many entries as the stream has frames; an unknown
    // frame count gives no index.
    if (st->nb_frames <= 0 || entries < st->nb_frames) return std::nullopt;
    ClipIndex index;
    index.every_key = true;
    for (int k = 0; k < entries; ++k) {
        const AVIndexEntry* entry = avformat_index_get_entry(st, k);
        if (entry && (entry->flags & AVINDEX_KEYFRAME))
            index.marks.push_back({seconds_of(entry->timestamp, st->time_base.num, st->time_base.den), -1});
    }
    // Sorted and deduplicated by time, so key entries with equal timestamps make one mark. With no
    // key entries there is no index.
    std::sort(index.marks.begin(), index.marks.end(), [](const ClipMark& a, const ClipMark& b) { return a.cut < b.cut; });
    index.marks.erase(std::unique(index.marks.begin(), index.marks.end(),
                                  [](const ClipMark& a, const ClipMark& b) { return a.cut == b.cut; }),
                      index.marks.end());
    if (index.marks.empty()) return std::nullopt;
    return index;
}

// Whether the container gives the picture's decode times itself. Matroska
// gives presentation times only; FFmpeg's guesses for the rest change with
// where reading began. Moves the input's read position.
bool container_gives_decode_times(const MediaInput& input, int picture, int64_t first_ts) {
    AVFormatContext* ctx = input.get();
    const int flags = ctx->flags;
    // Keeps FFmpeg from filling in missing stamps, so a picture packet without a dts shows as
    // such. The caller's flags are restored afterwards.
    ctx->flags |= AVFMT_FLAG_NOFILLIN;  // the container's stamps alone
    bool own = true;
    PacketPtr packet(av_packet_alloc());
    if (packet && avformat_seek_file(ctx, picture, std::numeric_limits<int64_t>::min(), first_ts, first_ts, 0) >= 0) {
        // Looks at no more than 64 packets or 8 pictures. A single picture with a pts and no dts
        // settles the answer as no. A failed allocation or seek leaves the answer as yes.
        for (int read = 0, pictures = 0; read < 64 && pictures < 8 && av_read_frame(ctx, packet.get()) >= 0; ++read) {
            if (packet->stream_index == picture) {
                ++pictures;
                if (packet->pts != AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE) own = false;
            }
            av_packet_unref(packet.get());
        }
    }
    ctx->flags = flags;
    return own;
}

}  // namespace

AudioMode audio_mode_from_text(const std::optional<std::string>& text) {
    // A missing or unknown word gives automatic.
    if (!text) return AudioMode::automatic;
    if (*text == "copy") return AudioMode::copy;
    if (*text == "aac") return AudioMode::aac;
    if (*text == "stereo") return AudioMode::stereo;
    return AudioMode::automatic;
}

MixMode mix_mode_from_text(const std::optional<std::string>& text) {
    // A missing or unknown word gives none.
    if (!text) return MixMode::none;
    if (*text == "mono") return MixMode::mono;
    if (*text == "left") return MixMode::left;
    if (*text == "right") return MixMode::right;
    if (*text == "reverse") return MixMode::reverse;
    return MixMode::none;
}

common::Result<CodecContextPtr> open_aac_encoder(int rate, int channels, int64_t bit_rate) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return common::fail("no AAC encoder");
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return common::fail("opening AAC", ffmpeg_error_text(AVERROR(ENOMEM)));
    ctx->sample_rate = rate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    // Planar float samples; this encoder is opened by name.
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = bit_rate;
    ctx->time_base = AVRational{1, rate};
    // Places the codec configuration in extradata, where add_aac_stream copies it into the
    // stream's parameters.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    TRY(check_ffmpeg_code(avcodec_open2(ctx.get(), codec, nullptr), "opening AAC"));
    return ctx;
}

// The steps run in order: open the file, choose streams, probe, read the picture's facts and
// stamps, find the start, plan any picture encoding, write the init segment, match tracks to
// traks, then count segments. Each later step reads what the earlier ones stored in s.
common::Result<Remuxer> open_remuxer(const std::string& path, const RemuxSettings& settings) {
    ensure_ffmpeg_started();
    SetUp s;
    Remuxer& r = s.r;
    r.path = path;
    r.display_path = common::lossy_utf8(path);
    r.settings = settings;
    auto input = open_media_input(path);
    if (!input) return common::fail(r.display_path, input.error());
    r.input = std::move(*input);
    const AVFormatContext* in = r.input.get();
    s.in = in;

    r.container = in->iformat->name;
    // The duration is in microseconds, so 12500000 gives 12.5 s; an unknown or zero duration gives
    // 0.
    r.duration_s = in->duration > 0 ? double(in->duration) / 1e6 : 0.0;
    r.timecode = ffmpeg_dict_get(in->metadata, "timecode");
    // The file's own timecode wins; otherwise the first stream that has one is used.
    for (unsigned k = 0; k < in->nb_streams && !r.timecode; ++k)
        r.timecode = ffmpeg_dict_get(in->streams[k]->metadata, "timecode");

    for (unsigned k = 0; k < in->nb_streams; ++k) {
        const AVStream* st = in->streams[k];
        const AVCodecParameters* par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            s.sound_streams.push_back(int(k));
            // Only sound with a known rate and channel count is described and used for tracks.
            if (par->sample_rate > 0 && par->ch_layout.nb_channels > 0) s.described_sound.push_back(int(k));
        }
        // The picture_stream < 0 test keeps the first video stream that has a size and is not an
        // attached picture.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
            par->width > 0 && par->height > 0 && r.picture_stream < 0)
            r.picture_stream = int(k);
    }
    r.has_picture = r.picture_stream >= 0;
    if (!r.has_picture && s.described_sound.empty()) return common::fail("this file has no picture and no sound");

    std::vector<int> wanted;
    if (r.has_picture) wanted.push_back(r.picture_stream);
    wanted.insert(wanted.end(), s.described_sound.begin(), s.described_sound.end());
    // The picture comes first in wanted, then the described sound in stream order.
    s.probe = TRY(probe_packets(r.input, wanted, r.picture_stream));

    r.fmp4 = "mp4";
    if (r.has_picture) {
        read_picture_facts(s);
        // Reordered pictures whose container gives no decode times get ours,
        // the first one's counting for the presentation zero. MPEG program
        // and transport streams carry them wherever they differ (and a seek
        // by time to look would search the whole file), unless the pictures
        // carry presentation stamps only: the first then comes without one.
        const AVStream* st = in->streams[r.picture_stream];
        auto first = s.probe.first.find(r.picture_stream);
        const bool mpeg_stream = (in->iformat->flags & AVFMT_TS_DISCONT) != 0;
        // Needs reordered pictures (video_delay above 0), a probed first picture packet and a
        // usable time base.
        if (st->codecpar->video_delay > 0 && first != s.probe.first.end() &&
            tb_value(st->time_base.num, st->time_base.den) > 0) {
            r.own_dts = mpeg_stream ? first->second.has_dts
                                    : container_gives_decode_times(r.input, r.picture_stream, first->second.pts);
            if (!r.own_dts) {
                // video_delay frames converted to time-base ticks. With delay 2, 0.04 s frames and
                // a time-base value of 0.001, this gives 80, so the first dts becomes pts minus
                // 80.
                r.reorder = std::llround(st->codecpar->video_delay * r.frame_duration_s /
                                         tb_value(st->time_base.num, st->time_base.den));
                first->second.dts = first->second.pts - r.reorder;
            }
        }
    }

    bool have_zero = false;
    // The start is the earliest first-packet dts, in seconds, across the probed streams. This must
    // follow the step above, which may just have set the picture's dts.
    for (const auto& [stream, packet] : s.probe.first) {
        AVRational tb = in->streams[stream]->time_base;
        double t = seconds_of(packet.dts, tb.num, tb.den);
        if (!have_zero || t < r.start_s) {
            have_zero = true;
            r.start_s = t;
            r.start_dts = packet.dts;
            r.start_stream = stream;
            r.start_tb_num = tb.num;
            r.start_tb_den = tb.den;
        }
    }

    if (r.has_picture) {
        // Runs before write_init_segment, because add_picture_track reads s.plan.
        if (!copied_picture(in->streams[r.picture_stream]->codecpar->codec_id)) TRY(plan_picture_encode(s));
    } else {
        // Sound only: segments last at least 0.04 s.
        r.segment_s = max_of_numbers({settings.segment_target, 0.04});
    }

    TRY(write_init_segment(s));
    std::vector<TrakInfo> traks = read_trak_infos(r.init_segment);
    // Tracks and traks are matched by position, so their order must agree. Extra traks are
    // ignored, but fewer traks than tracks fails.
    if (traks.size() < r.tracks.size())
        return common::fail(fmt::format("the init segment has {} tracks for {} streams", traks.size(), r.tracks.size()));
    for (size_t k = 0; k < r.tracks.size(); ++k) {
        r.tracks[k].track_id = traks[k].track_id;
        r.tracks[k].timescale = traks[k].timescale;
    }
    std::string codecs = codecs_from_init_segment(r.init_segment);

    if (r.has_picture && !s.probe.key_pts.empty())
        r.first_frame_s = seconds_of(s.probe.key_pts.front(), r.picture_tb_num, r.picture_tb_den) - r.start_s;
    // The segments that hold samples end with the one that the last key
    // picture opens (or, without pictures, that the last sound falls in), as
    // read at the file's end; the container's numbers stand in when the
    // tail can't be read.
    const double container_start = in->start_time != AV_NOPTS_VALUE ? double(in->start_time) / 1e6 : r.start_s;
    r.end_s = container_start + r.duration_s;
    // This is at least 1: 61 s of clip, a 0.4 s first frame and 6 s segments give ceil(61.4 / 6) =
    // 11. It is replaced or raised below when the file's tail or an index is read.
    double segments = std::ceil(max_of_numbers({r.duration_s + r.first_frame_s, r.segment_s}) / r.segment_s);
    // Stamps that may break where recordings were joined (MPEG-TS), in a
    // file without an index: the joins, the last key frame and the real end
    // come from a sparse read of the file; the key frames of each segment
    // are found when it is asked.
    r.scan_wanted = (in->iformat->flags & AVFMT_TS_DISCONT) != 0;
    if (r.scan_wanted) {
        ClipIndex index = TRY(survey_clip(r));
        if (const std::optional<double> last = last_segment_of(r, index)) segments = *last + 1;
        r.end_s = index.end_s;
        r.input.data_end = index.data_end;
        r.index = std::move(index);
    } else {
        if (r.has_picture) r.index = demuxer_index(r);
        if (auto tail = read_stream_tail(r, r.end_s)) {
            segments = tail->last_segment + 1;
            r.end_s = tail->end_s;
        }
        // The last key mark can raise the count above what the tail read gave, but never lower it.
        if (r.index) segments = std::max(segments, segment_of_key(r, r.index->marks.back().cut) + 1);
    }
    // The playlist lists every segment: a crafted duration must not make it endless.
    if (segments > double(settings.max_segments))
        return common::fail(fmt::format("this clip is too long to play: more than {} segments", settings.max_segments));
    // The check is made on the double before this clamp, so a huge count fails rather than
    // saturating.
    r.segments = clamp_u32(segments);
    // For example video/mp4; codecs="…", with the codecs list read back from the init segment.
    r.mime = fmt::format("{}/{}; codecs=\"{}\"", r.has_picture ? "video" : "audio",
                         r.fmp4 == "mp4" ? "mp4" : "quicktime", codecs);
    r.picture_encode = std::move(s.plan);
    // r is a reference into s, so s.r itself is moved out.
    return std::move(s.r);
}

}  // namespace engine
