#pragma once
// Remuxing one clip into an HLS stream of fragmented MP4. open_remuxer probes
// the file, decides per track between copy and re-encode, writes the
// initialisation segment in memory and measures the clip; make_media_segment
// then makes any media segment on demand from the opened input. A Remuxer
// belongs to one thread (the clip's engine thread) and is never shared.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/codecs.h"
#include "engine/join_shifts.h"
#include "engine/playback/fmp4.h"
#include "engine/media_io.h"
#include "engine/stream_scan.h"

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

// A key frame as an index knows it, or in a clip without pictures a sound
// packet about every second. Its decode time decides which segment it opens.
struct ClipMark {
    double cut = 0;     // decode time in seconds on the clip's time line (joins mended)
    int64_t from = -1;  // byte position from which reading meets it and the sound before it; -1: seek by time
    // Where its MPEG packet begins (one it may share with the pictures
    // before it: those go with the window before); -1: unknown.
    int64_t pos = -1;
    int64_t ticks = 0;  // its decode time in its stream's ticks, joins mended
    // Its presentation time the same way, where its packet carries one.
    std::optional<int64_t> shown;
};

// What is known of where the clip's key frames, joins and end lie. From the
// demuxer's index of every frame or a full read of the file: every key frame
// (or, without pictures, marks through its sound). From a sparse read
// (survey_clip): the joins, the end and the last key frame (and every key
// frame too where that read covered the whole file); each window then finds
// where it begins when it is asked.
struct ClipIndex {
    std::vector<ClipMark> marks;  // ascending cut, in reading order
    bool every_key = false;       // marks lists every key frame
    std::optional<double> last_cut;  // the last key frame's decode time, where marks don't list every one
    bool surveyed = false;           // found by the sparse read, not the full read
    std::vector<ClipJoin> joins;  // from the second on; the first recording moves by nothing
    double end_s = 0;             // where the last sample ends, on the clip's time line
    int64_t data_end = -1;        // zeros from here to the file's end; -1: none
    // Without pictures: where each carried sound stream's last packet starts and ends.
    struct SoundEnd {
        int stream = 0;
        double start = 0;
        double end = 0;
    };
    std::vector<SoundEnd> sound_ends;
    // The file goes on in a stream of the place stream's kind that begins
    // after it ends (a transport stream whose PIDs change, as where another
    // device's recording was joined): only what comes before plays. The
    // same of a carried sound stream: its sound stops there.
    bool streams_change = false;
    bool sound_changes = false;
};

// Where a window of a stream divided by bytes begins: the byte position of
// its first key picture (in a clip without pictures, of a packet of the
// place stream), with that packet's stamps in its stream's ticks, joins
// mended; or the file's start or the end of its data, without a packet.
struct WindowStart {
    int64_t pos = 0;
    bool packet = false;
    int64_t dts = 0;
    int64_t pts = 0;  // where it is shown
};

// Memos of pure functions of the file and its joins, kept as they are asked:
// the first packet of the place stream at or after a byte position, and where
// each window begins.
struct WindowMemo {
    struct Probe {
        int64_t pos = 0;
        int64_t dts = 0;
    };
    std::map<int64_t, std::optional<Probe>> probes;
    std::map<uint32_t, WindowStart> starts;
    std::map<int64_t, int64_t> shown;  // key position -> where a key without a presentation stamp is shown
};

// One segment of the playlist: it holds samples.
struct ListedSegment {
    uint32_t index = 0;
    double start = 0;  // seconds after the presentation zero
};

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
    uint32_t segments = 1;  // up to the last that holds samples
    // Known at set-up: every key frame from an index of every frame, or for
    // a stream whose stamps may break (scan_wanted) what survey_clip found.
    std::optional<ClipIndex> index;
    // A stream without an index whose time stamps may break (MPEG-TS): only
    // reading finds its joins, its key frames and its real end.
    bool scan_wanted = false;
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
    // The picture's decode times: the container's own, or, where it gives
    // none (Matroska), each segment's presentation times in order less the
    // stream's reordering, so that a read after a seek gives the same.
    bool own_dts = true;
    int64_t reorder = 0;  // in the picture's time base
    // A stream whose stamps may break is divided by bytes (window_start).
    WindowMemo windows;
};

// Opens the clip for playback; the error is the step's text for the page.
[[nodiscard]] common::Result<Remuxer> open_remuxer(const std::string& path, const RemuxSettings& settings);

// Media segment i ("moof" + "mdat"); empty bytes when the window has nothing.
[[nodiscard]] common::Result<Bytes> make_media_segment(Remuxer& remuxer, uint32_t i);

// The same segment in pieces, the samples' bytes as they were read, so that
// it is never held twice; no pieces when the window has nothing.
[[nodiscard]] common::Result<SegmentPieces> make_media_segment_pieces(Remuxer& remuxer, uint32_t i);

// The segments that hold samples, in order, with where each starts.
std::vector<ListedSegment> listed_segments(const Remuxer& remuxer);

// What a clip's index takes from the full read of its file.
struct ScanPlan {
    std::string path;
    int picture_stream = -1;
    std::vector<int> sound_streams;  // the carried ones
    bool own_dts = true;
    int64_t reorder = 0;
    double frame_duration_s = 0.04;
};
ScanPlan scan_plan(const Remuxer& remuxer);

// The clip's key frames, joins and end from the one full read of its file in
// this process (stream_scan.h), waiting for that read to end. Blocking;
// "stopped" once stop() answers true (the read goes on for others).
[[nodiscard]] common::Result<ClipIndex> scan_clip(const ScanPlan& plan, const std::function<bool()>& stop);

// The joins, the last key frame and the real end of a stream whose stamps
// may break, from a sparse read of its file: stamps read at places spaced by
// bytes and by time and at the end, a search between places whose stamps
// disagree with the byte rate, and reads with the engine's timestamp mender
// around what that search finds. Where it cannot vouch for the length
// (recordings joined by the thousand, joins it cannot rule out, stamps it
// cannot place, a search that would read too much), the full read
// (scan_clip) answers instead. Moves the input's read position. The error
// is "reading the file: {cause}".
[[nodiscard]] common::Result<ClipIndex> survey_clip(Remuxer& remuxer);

// Takes in an index: the segment count, the end and what later segments
// read from. False (nothing taken) when the index shows no key frame of a
// picture, or more segments than the settings allow.
bool use_clip_index(Remuxer& remuxer, ClipIndex index);

// An opened AAC encoder (global header, planar float), or "no AAC encoder" /
// "opening AAC: {}".
[[nodiscard]] common::Result<CodecContextPtr> open_aac_encoder(int rate, int channels, int64_t bit_rate);

}  // namespace engine
