#pragma once
// Remuxing one clip into an HLS stream of fragmented MP4. open_remuxer probes
// the file, decides per track between copy and re-encode, writes the
// initialisation segment in memory and measures the clip; make_media_segment
// then makes any media segment on demand from the opened input. A Remuxer
// belongs to one thread (the clip's engine thread) and is never shared.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/codecs.h"
#include "engine/fmp4.h"
#include "engine/media_io.h"

namespace engine {

// The page's "audio" choice.
enum class AudioMode : uint8_t { automatic = 0, copy = 1, aac = 2, stereo = 3 };
// The page's "mix" choice, applied to the one stereo track of AudioMode::stereo.
enum class MixMode : uint8_t { none = 0, mono = 1, left = 2, right = 3, reverse = 4 };

AudioMode audio_mode_from_text(const std::optional<std::string>& text);
MixMode mix_mode_from_text(const std::optional<std::string>& text);

struct RemuxSettings {
    uint32_t max_height = 1080;  // of a re-encoded picture
    bool hardware_decode = true; // for the segment maker's picture decoder
    double segment_target = 2.0; // seconds; lower bound of the segment length
    AudioMode audio = AudioMode::automatic;
    MixMode mix = MixMode::none;
    // Bounds no camera file reaches; beyond them a clip or a segment is refused
    // with its own text instead of taking the computer's memory.
    uint32_t max_segments = 100'000;            // about 55 hours of 2 s segments
    uint64_t max_segment_bytes = uint64_t(1) << 30;  // media held for one segment
    double max_segment_span_s = 300;            // from a segment's start to the last packet it holds
};

enum class TrackKind : uint8_t {
    StereoOne = 0, StereoPair = 1, PictureCopy = 2, PictureEncode = 3, SoundCopy = 4, SoundEncode = 5,
};

// One output track; entry k is the k-th trak of the initialisation segment.
struct TrackPlan {
    TrackKind kind = TrackKind::SoundCopy;
    int source = 0;          // input stream index
    int second_source = -1;  // StereoPair: the right channel's stream
    int time_base_num = 0;
    int time_base_den = 1;
    uint32_t track_id = 0;
    uint32_t timescale = 0;
    int64_t bit_rate = 0;     // sound encodes
    uint32_t sample_rate = 0; // sound encodes
    uint32_t channels = 0;    // SoundEncode
};

struct PictureEncodePlan {
    VideoEncoderSettings settings;
    int rate_num = 25;
    int rate_den = 1;
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes global_header;  // the encoder's extradata at set-up
};

struct VideoInfo {
    std::string codec;
    std::string profile;
    std::string rate;
    std::string pix_fmt;
    double fps = 25.0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t gop_frames = 0;
};

struct SoundTrackInfo {
    std::string codec;
    std::string carried_as;  // "copy", "aac", "stereo", "left" or "right"
    std::optional<std::string> name;
    uint64_t index = 0;      // among the file's sound streams
    uint32_t channels = 0;
    uint32_t sample_rate = 0;
    uint32_t bits = 0;
};

// How the packets of a copied picture are framed.
enum class AnnexB : uint8_t { h264 = 0, hevc = 1, none = 2 };

struct Remuxer {
    bool has_picture = false;
    int picture_stream = -1;
    std::string path;
    // What the probe record shows.
    std::string display_path;
    std::string container;
    std::vector<SoundTrackInfo> sound;
    std::string fmp4;  // "mp4" or "mov"
    std::string mime;
    std::optional<VideoInfo> video;
    std::optional<std::string> timecode;

    double duration_s = 0;  // the container's
    double end_s = 0;       // where the stream's last sample ends, on the input's time line
    double segment_s = 2.0;
    double first_frame_s = 0;
    uint32_t segments = 1;              // up to the last that holds samples
    std::vector<uint32_t> pictureless;  // earlier segments known to hold no picture, ascending
    Bytes init_segment;
    std::vector<TrackPlan> tracks;
    RemuxSettings settings;
    std::optional<PictureEncodePlan> picture_encode;
    MediaInput input;
    int picture_tb_num = 1;
    int picture_tb_den = 25;
    double frame_duration_s = 0.04;
    int64_t start_dts = 0;
    int start_tb_num = 0;
    int start_tb_den = 1;
    int start_stream = -1;  // the stream whose first packet is the presentation zero
    double start_s = 0;
    AnnexB annex_b = AnnexB::none;
};

// Opens the clip for playback; the error is the step's text for the page.
[[nodiscard]] common::Result<Remuxer> open_remuxer(const std::string& path, const RemuxSettings& settings);

// Media segment i ("moof" + "mdat"); empty bytes when the window has nothing.
[[nodiscard]] common::Result<Bytes> make_media_segment(Remuxer& remuxer, uint32_t i);

// The same segment in pieces, the samples' bytes as they were read, so that
// it is never held twice; no pieces when the window has nothing.
[[nodiscard]] common::Result<SegmentPieces> make_media_segment_pieces(Remuxer& remuxer, uint32_t i);

// An opened AAC encoder (global header, planar float), or "no AAC encoder" /
// "opening AAC: {}".
[[nodiscard]] common::Result<CodecContextPtr> open_aac_encoder(int rate, int channels, int64_t bit_rate);

}  // namespace engine
