#pragma once
// Fragmented MP4 at the byte level: reading back the boxes of an
// initialisation segment (track ids, timescales, the codecs list), writing
// the "moof" + "mdat" of a media segment, and Annex B / length-prefixed NAL
// framing. Pure functions over bytes; nothing here fails: malformed input
// ends a walk or is passed over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace engine {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// One box of a walked run; offsets are relative to the run.
struct BoxSpan {
    size_t start = 0;
    size_t payload = 0;
    std::array<char, 4> type{};
    size_t end = 0;
    bool is(const char (&four)[5]) const {
        return type[0] == four[0] && type[1] == four[1] && type[2] == four[2] && type[3] == four[3];
    }
};

std::vector<BoxSpan> list_boxes(ByteSpan bytes);

// The payload of the first box of that type in the run.
std::optional<ByteSpan> find_child_box(ByteSpan bytes, const char (&type)[5]);

struct OwnedBox {
    std::array<char, 4> type{};
    Bytes payload;
};
std::vector<OwnedBox> own_child_boxes(ByteSpan bytes);

struct TrakInfo {
    std::string handler;
    std::string sample_entry;  // empty when the trak has none
    uint32_t track_id = 0;
    uint32_t timescale = 0;
};

// The readable traks of the segment's "moov", in order.
std::vector<TrakInfo> read_trak_infos(ByteSpan init_segment);

// One entry per trak in the style of RFC 6381, joined with ",".
std::string codecs_from_init_segment(ByteSpan init_segment);

struct FragmentSample {
    uint32_t size = 0;
    uint32_t duration = 0;
    int32_t composition_offset = 0;
    bool sync = false;
};

// One output track's share of a media segment.
struct TrackFragment {
    std::vector<FragmentSample> samples;  // decoding order
    // The samples' bytes in the same order, in pieces (a packet's own buffer
    // moves in whole), so that a segment's media is never held twice.
    std::vector<Bytes> data;
    int64_t base_media_decode_time = 0;
    uint32_t track_id = 0;

    uint64_t data_size() const;
};

// Appends the "moof" box; data offsets count from its first byte.
void write_moof(Bytes& out, uint32_t sequence_number, uint64_t moof_size, uint64_t mdat_header_size,
                std::span<const TrackFragment> fragments);

// A segment's bytes in order, in pieces that joined make the whole.
using SegmentPieces = std::vector<Bytes>;

// "moof" then "mdat" of fragments that each hold at least one sample, as
// the two boxes' heads in one piece followed by the samples' own pieces,
// moved in without a copy. Takes the fragments.
SegmentPieces segment_pieces(std::vector<TrackFragment> fragments, uint32_t sequence_number);

// The pieces joined; frees each once it is copied.
Bytes join_pieces(SegmentPieces pieces);

// segment_pieces joined.
Bytes write_segment(std::vector<TrackFragment> fragments, uint32_t sequence_number);

// The NAL units of an Annex B run, as [begin, end) offsets.
std::vector<std::pair<size_t, size_t>> split_nal_units(ByteSpan bytes);

enum class NalRule { h264, hevc };

// The access unit as 4-byte length-prefixed NAL units, delimiters dropped.
Bytes annex_b_to_length_prefixed(ByteSpan bytes, NalRule rule);

// Begins with 00 00 01 or 00 00 00 01.
bool is_annex_b(ByteSpan bytes);

// The parameter sets of an Annex B access unit, each behind 00 00 00 01.
Bytes annex_b_parameter_sets(ByteSpan bytes, NalRule rule);

}  // namespace engine
