#pragma once
// Private to the remux module (remux*.cpp) and its tests: where segments
// begin and end on the clip's time line, and the segment sound path that the
// segment maker hands its re-encoded sound tracks.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "engine/playback/remux.h"

extern "C" {
struct AVFormatContext;
}

namespace engine {

double tb_value(int num, int den);
int64_t saturating_i64(double v);

// Times closer than this are the same place on the clip's time line.
inline constexpr double cut_epsilon = 1e-9;

// Moves every stream to its first packet by the stream that holds the
// presentation zero; false when that seek fails.
bool seek_to_first_packets(AVFormatContext* ctx, const Remuxer& r);

// Moves the input to the key frames at or before ts (microseconds), else to
// the file's start; "seeking: {}" when not even that works.
[[nodiscard]] common::Result<void> seek_input(AVFormatContext* ctx, int64_t ts);

// What set-up reads at the end of the file.
struct StreamTail {
    double last_segment = 0;  // the last segment that holds samples
    double end_s = 0;         // where the carried streams' last samples end, on the input's time line
};

// Where segment i's window starts on the input's time line. Every start and
// end is worked out here, so that no key frame falls between a segment's end
// and the next one's start by a rounding difference.
inline double segment_start(const Remuxer& r, double i) { return i * r.segment_s + r.start_s; }

// A picture packet's decode time in seconds (its stamps mended), which
// decides the segment that its key frame opens.
double decode_seconds(const Remuxer& r, const OwnedPacket& p);

// The segment whose pictures a key frame with that decode time opens: the
// last whose start less half a frame is not after it (segment 0 takes
// everything before).
double segment_of_key(const Remuxer& r, double cut);

// The last segment that holds sound of a sound-only clip whose last packet
// of that track starts and ends there.
double segment_of_sound(const Remuxer& r, const TrackPlan& entry, double last_start, double sound_end);

// Sound source stream -> the track it feeds (a stereo pair's first).
std::map<int, const TrackPlan*> sound_sources(const Remuxer& r);

// The index's first key frame that opens segment i; none without an index
// or when the segment holds no picture.
const ClipMark* first_mark_of(const Remuxer& r, uint32_t i);

// The last segment that holds samples, by the index; none when it shows no
// key frame of a picture.
std::optional<double> last_segment_of(const Remuxer& r, const ClipIndex& index);

// Reads from a little before end_guess (further back until a key picture
// shows) to the end of the file; nothing when the tail can't be read within
// bounds. Moves the input's read position.
std::optional<StreamTail> read_stream_tail(Remuxer& r, double end_guess);

// The stream whose packets mark places (ClipPlace): the picture, else the
// first carried sound stream; -1 when there is neither.
int place_stream(const Remuxer& r);

// A packet of the place stream as read after a seek by bytes: its byte
// position and its decode time in seconds, as read (joins not mended).
struct ProbedPacket {
    int64_t pos = 0;
    double raw = 0;
};

// The place stream's first packet at or after byte position `from`; none when
// none comes before the end or within most_bytes. Moves the input's read
// position; the error is "reading the file: {}" or "seeking: {}".
[[nodiscard]] common::Result<std::optional<ProbedPacket>> probe_place_stream(Remuxer& r, int64_t from,
                                                                              int64_t most_bytes);

// Adds a place to the index's list, which stays in order; a list grown past
// its bound takes no more.
void add_place(ClipIndex& index, ClipPlace place);

// A byte position from which reading meets the place stream first at or not
// long before `target` (seconds on the input's time line, joins mended),
// from the index's places and, between two far apart, a few probes (kept as
// places); none when no place lies that early (read from the start).
[[nodiscard]] common::Result<std::optional<int64_t>> place_before(Remuxer& r, double target);

// Decoded sound of one source on the track's sample grid: sample index
// `first` (0 = the presentation zero) is channels[c][0].
struct DecodedSound {
    int64_t first = 0;
    std::vector<std::vector<float>> channels;
};

// Decodes the packets of one stream to planar float at rate and channel count;
// nothing when no frame came out.
[[nodiscard]] common::Result<std::optional<DecodedSound>> decode_sound_packets(
    const MediaInput& input, int stream, const std::vector<const OwnedPacket*>& packets, int rate, int channels,
    int64_t start_dts, int start_tb_num, int start_tb_den);

// Left and right mono sounds laid side by side; a missing side stays silent.
std::optional<DecodedSound> merge_stereo_pair(std::optional<DecodedSound> left, std::optional<DecodedSound> right);

void apply_mix_mode(DecodedSound& sound, MixMode mode);

// AAC frames of 1024 samples covering the sample window [a, b), encoded with
// up to three frames of pre-roll.
[[nodiscard]] common::Result<TrackFragment> encode_aac_fragment(uint32_t track_id, const std::optional<DecodedSound>& sound,
                                                                int64_t a, int64_t b, int rate, int channels,
                                                                int64_t bit_rate);

// The fragment of a SoundEncode, StereoOne or StereoPair entry.
[[nodiscard]] common::Result<TrackFragment> sound_track_fragment(const Remuxer& remuxer, const TrackPlan& entry,
                                                                 const std::vector<const OwnedPacket*>& packets,
                                                                 const std::vector<const OwnedPacket*>& right,
                                                                 int64_t a, int64_t b);

}  // namespace engine
