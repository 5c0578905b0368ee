/*
 * Builds ISO-BMFF boxes as big-endian bytes and reads the moof of a fragmented-MP4 media segment
 * back into plain numbers, so tests can check what the segmenter wrote. Each box is a 32-bit size,
 * a four-character type, then the payload. parse_segment finds the moof, takes the sequence number
 * from its mfhd, and for each traf reads the tfhd, tfdt and trun into a ParsedTrack. It also
 * records the size of the mdat.
 */
#pragma once
// Helpers of the fragmented-MP4 tests: building boxes and reading back the
// moof of a media segment.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/playback/fmp4.h"

namespace testing_boxes {

using engine::Bytes;

// Writes the most significant byte first, so 0x00010203 becomes {0, 1, 2, 3}; get_u32 reads the
// same order back.
inline Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

inline uint32_t get_u32(engine::ByteSpan b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes box(const char* type, const Bytes& payload) {
    // The size counts the 8 header bytes as well, so a 4-byte payload gives a size of 12.
    Bytes out = u32(uint32_t(payload.size() + 8));
    // Copies exactly four characters of type, so type must hold at least four.
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct ParsedTrack {
    uint32_t track_id = 0;
    int64_t base = 0;
    uint32_t data_offset = 0;
    std::vector<uint32_t> durations;
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> flags;
    std::vector<int32_t> offsets;
    int64_t total_duration() const {
        int64_t sum = 0;
        for (uint32_t d : durations) sum += d;
        return sum;
    }
};

struct ParsedSegment {
    uint32_t sequence = 0;
    std::vector<ParsedTrack> tracks;
    size_t mdat_payload = 0;  // data bytes
};

inline ParsedSegment parse_segment(engine::ByteSpan segment) {
    ParsedSegment parsed;
    auto moof = engine::find_child_box(segment, "moof");
    if (!moof) return parsed;
    // The mfhd payload starts with a version-and-flags word, so the sequence number is at offset
    // 4.
    if (auto mfhd = engine::find_child_box(*moof, "mfhd")) parsed.sequence = get_u32(*mfhd, 4);
    for (const engine::BoxSpan& b : engine::list_boxes(*moof)) {
        if (!b.is("traf")) continue;
        auto traf = moof->subspan(b.payload, b.end - b.payload);
        ParsedTrack track;
        track.track_id = get_u32(*engine::find_child_box(traf, "tfhd"), 4);
        auto tfdt = *engine::find_child_box(traf, "tfdt");
        // Reads tfdt as a 64-bit base time, with the high word at 4 and the low word at 8 after
        // version and flags.
        track.base = int64_t(uint64_t(get_u32(tfdt, 4)) << 32 | get_u32(tfdt, 8));
        auto trun = *engine::find_child_box(traf, "trun");
        // The trun payload holds the sample count at 4 and the data offset at 8. Each sample then
        // takes a 16-byte record of duration, size, flags and composition offset; for example,
        // sample 2 starts at 12 + 32 = 44.
        uint32_t n = get_u32(trun, 4);
        track.data_offset = get_u32(trun, 8);
        for (uint32_t k = 0; k < n; ++k) {
            size_t at = 12 + 16 * size_t(k);
            track.durations.push_back(get_u32(trun, at));
            track.sizes.push_back(get_u32(trun, at + 4));
            track.flags.push_back(get_u32(trun, at + 8));
            // The composition offset is reinterpreted as signed, so a stored 0xFFFFFFFF reads as
            // -1.
            track.offsets.push_back(int32_t(get_u32(trun, at + 12)));
        }
        parsed.tracks.push_back(std::move(track));
    }
    if (auto mdat = engine::find_child_box(segment, "mdat")) parsed.mdat_payload = mdat->size();
    return parsed;
}

}  // namespace testing_boxes
