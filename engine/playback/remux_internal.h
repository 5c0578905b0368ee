#pragma once
// Private to the remux module (remux*.cpp) and its tests: where segments
// begin and end, on the clip's time line or by bytes, and the segment sound
// path that the segment maker hands its re-encoded sound tracks.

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

// The stream whose packets mark where windows begin: the picture, else the
// first carried sound stream; -1 when there is neither.
int place_stream(const Remuxer& r);

// A packet of the place stream as read after a seek by bytes: its byte
// position and its decode time in seconds, as read (joins not mended).
struct ProbedPacket {
    int64_t pos = 0;
    double raw = 0;
};

// The place stream's first packet at or after byte position `from` (in a
// transport stream, its first PES header); none when none comes before the
// end or within most_bytes. Adds to `read` what it reads beside the input
// (whose own count tells the rest). Moves the input's read position; the
// error is "reading the file: {}" or "seeking: {}".
[[nodiscard]] common::Result<std::optional<ProbedPacket>> probe_place_stream(Remuxer& r, int64_t from,
                                                                              int64_t most_bytes, int64_t& read);

// A stream whose stamps may break, with its index: its segments are divided
// by bytes (remux_windows.cpp), whatever its stamps do.
bool divided_by_bytes(const Remuxer& r);

// The shift in the stream's ticks that a packet of the stream at byte
// position pos takes from the index's joins.
int64_t join_shift_ticks(const Remuxer& r, int stream, int64_t pos);

// A packet's decode time in its stream's ticks as segments take it: a
// picture without decode times of its own (pts_only) counts its
// presentation less the reordering.
int64_t decode_ticks(const Remuxer& r, const OwnedPacket& p);

// Window i's start less half a frame (without pictures, its start), in the
// place stream's ticks: a key picture decoded at or after it opens window i
// or a later one.
int64_t window_target(const Remuxer& r, double i);

// Where window i begins: the first key picture in byte order, as far as a
// bisection over byte positions with fixed midpoints tells, whose decode
// time reaches the window's target. Window 0 begins at the file's start, and
// windows past the last at the end of its data. Never earlier than where an
// earlier window begins.
[[nodiscard]] common::Result<WindowStart> window_start(Remuxer& r, uint32_t i);

// The same for any target: where reading meets the first key picture that
// reaches it (the start of a read that needs what comes before a window).
[[nodiscard]] common::Result<WindowStart> key_reaching(Remuxer& r, int64_t target);

// What segment i of a stream divided by bytes holds, and where its time
// begins and ends (ticks of the place stream, joins mended): a start within
// its window, the next one's within the next window that holds samples.
struct SegmentBounds {
    WindowStart begin;  // its bytes run from here
    WindowStart end;    // to here
    std::optional<int64_t> start;  // none for segment 0: its first picture
    std::optional<int64_t> next;   // none for the last
    std::optional<int64_t> shown_start;  // where that is shown
    std::optional<int64_t> shown_next;
};
// None when the window holds nothing.
[[nodiscard]] common::Result<std::optional<SegmentBounds>> segment_bounds(Remuxer& r, uint32_t i);

// The same of an index of every key frame, without reading: whether window i
// holds samples and where it starts (seconds after the presentation zero).
std::optional<double> listed_start(const Remuxer& r, uint32_t i);

// Sound tracks made by decoding their source and encoding it again.
inline bool is_decoded_sound(TrackKind kind) {
    return kind == TrackKind::StereoOne || kind == TrackKind::StereoPair || kind == TrackKind::SoundEncode;
}

// Pictures encoded again: at most this many after a segment's closing key
// picture are held over for the pictures shown before it.
inline constexpr size_t max_held_over = 16;

// The pictures a segment's read keeps: those of its window, the key picture
// that opens the next segment (its bytes only where the picture is encoded
// again, which decodes it for the pictures shown before it) and those held
// over after it. An MPEG reference picture that shares its packet with
// pictures before it comes without a presentation stamp (the demuxer would
// need the pictures after it): with one picture of delay, it is shown when
// the next reference picture is decoded. Pictures shown later than decoded
// are the references; at most one waits for the next.
class KeptPictures {
public:
    enum class Place { window, held_over, closing };
    std::vector<OwnedPacket> window, held_over;
    std::optional<OwnedPacket> closing;

    void keep(OwnedPacket&& p, Place where);
    // Every picture packet read after the segment's first passes here, kept
    // or not; true when that showed the closing key picture.
    bool shown_by(const OwnedPacket& p);
    // At the end of the stream its last reference picture is shown after
    // every other, `frame` later; true as above.
    bool shown_last(int64_t frame);
    // Decode times of our own for a picture whose container gives none: the
    // window's presentation times in order, less the reordering; the same
    // whichever way reading came here.
    void decode_in_order(int64_t reorder);

private:
    bool show(int64_t pts);
    std::optional<std::pair<Place, size_t>> m_unshown;
};

// The segment of a stream divided by bytes.
[[nodiscard]] common::Result<SegmentPieces> make_divided_segment(Remuxer& r, uint32_t i);

// A packet's place on the track's decode timeline, in the track's timescale.
struct Timed {
    int64_t pts = 0;
    int64_t dts = 0;
};

// Where a track's samples lie in a segment of a stream divided by bytes, in
// the track's timescale: from start (where the segment's samples start) to
// next (where the next segment's start); none: the stamps'.
struct TrackSpan {
    std::optional<int64_t> start;
    std::optional<int64_t> next;
    int64_t window = 0;  // no sample lasts longer
};

// Durations, offsets and base time of samples in decoding order.
void time_samples(TrackFragment& fragment, const std::vector<Timed>& times, int64_t last_duration, bool last_given,
                  std::optional<int64_t> next, const std::optional<TrackSpan>& span = std::nullopt);

// A copied track's fragment from its packets (their bytes move into it).
// `next_dts`: that of the packet that opens the track's next segment, when
// it was read.
TrackFragment copied_track_fragment(const Remuxer& r, const TrackPlan& entry, const std::vector<OwnedPacket*>& packets,
                                    bool is_picture, std::optional<int64_t> next_dts,
                                    const std::optional<TrackSpan>& span = std::nullopt);

// A re-encoded picture's fragment of the pictures shown in [first, stop)
// (the entry's ticks, the type's least and most for no bound); in a stream
// divided by bytes, laid over that span.
[[nodiscard]] common::Result<TrackFragment> encoded_picture_fragment(const Remuxer& r, const TrackPlan& entry,
                                                                     int64_t first, int64_t stop,
                                                                     const std::vector<const OwnedPacket*>& packets,
                                                                     bool divided);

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
