/*
 * Reads and writes ISO base media (MP4) boxes for fragmented playback. On the reading side,
 * list_boxes splits a byte run into boxes by their size fields, and find_child_box and
 * own_child_boxes build on it to walk an init segment's moov and trak boxes for track ids,
 * timescales, handlers and RFC 6381 codec strings. On the writing side, segment_pieces sizes the
 * moof ahead of writing it so that each trun's data offset points into the mdat that follows, then
 * places the fragments' data after it; join_pieces and write_segment flatten that into one buffer.
 * It also turns H.264 and HEVC Annex B byte streams into 4-byte length-prefixed samples and pulls
 * out their parameter sets.
 */
#include "engine/playback/fmp4.h"

#include <algorithm>
#include <fmt/format.h>

#include "common/text.h"

namespace engine {
namespace {

// Big-endian, as every box field is; the caller must keep at + 4 within b.
uint32_t read_u32(ByteSpan b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

uint64_t read_u64(ByteSpan b, size_t at) { return uint64_t(read_u32(b, at)) << 32 | read_u32(b, at + 4); }

// Offsets in box are relative to run, and the payload runs from the end of the box header to the
// box's end.
ByteSpan payload_of(ByteSpan run, const BoxSpan& box) { return run.subspan(box.payload, box.end - box.payload); }

std::string four_text(const std::array<char, 4>& type) { return common::lossy_utf8(std::string_view(type.data(), 4)); }

void put_u32(Bytes& out, uint32_t v) {
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

void put_u64(Bytes& out, uint64_t v) {
    put_u32(out, uint32_t(v >> 32));
    put_u32(out, uint32_t(v));
}

void put_type(Bytes& out, const char (&type)[5]) { out.insert(out.end(), type, type + 4); }

// Starts a box with a size placeholder; close_box fills it in.
size_t open_box(Bytes& out, const char (&type)[5]) {
    size_t at = out.size();
    put_u32(out, 0);
    put_type(out, type);
    return at;
}

void close_box(Bytes& out, size_t at) {
    // Counts from the box's own header to the end of out, so every child must be written before
    // its parent is closed, and the total must fit in 32 bits.
    uint32_t size = uint32_t(out.size() - at);
    out[at] = uint8_t(size >> 24);
    out[at + 1] = uint8_t(size >> 16);
    out[at + 2] = uint8_t(size >> 8);
    out[at + 3] = uint8_t(size);
}

std::optional<TrakInfo> trak_info(ByteSpan trak) {
    auto tkhd = find_child_box(trak, "tkhd");
    auto mdia = find_child_box(trak, "mdia");
    if (!tkhd || !mdia) return std::nullopt;
    auto mdhd = find_child_box(*mdia, "mdhd");
    auto hdlr = find_child_box(*mdia, "hdlr");
    if (!mdhd || !hdlr) return std::nullopt;
    TrakInfo info;
    // Version 1 of tkhd and mdhd widens the creation and modification times to 64 bits, moving
    // track_id and timescale from payload offset 12 to 20.
    size_t id_at = !tkhd->empty() && (*tkhd)[0] == 1 ? 20 : 12;
    size_t scale_at = !mdhd->empty() && (*mdhd)[0] == 1 ? 20 : 12;
    if (tkhd->size() < id_at + 4 || mdhd->size() < scale_at + 4 || hdlr->size() < 12) return std::nullopt;
    info.track_id = read_u32(*tkhd, id_at);
    info.timescale = read_u32(*mdhd, scale_at);
    // handler_type follows 4 bytes of version and flags and 4 of pre_defined.
    info.handler = std::string(hdlr->begin() + 8, hdlr->begin() + 12);
    // The first sample entry's type sits at 12, after stsd's version, flags and entry count (8
    // bytes) and the entry's size (4); a track without it still yields an info.
    if (auto minf = find_child_box(*mdia, "minf"))
        if (auto stbl = find_child_box(*minf, "stbl"))
            if (auto stsd = find_child_box(*stbl, "stsd"); stsd && stsd->size() > 15)
                info.sample_entry = std::string(stsd->begin() + 12, stsd->begin() + 16);
    return info;
}

std::string hex2(uint8_t v) { return fmt::format("{:02x}", v); }

// Profile space (2 bits, written as nothing or A to C), tier (1 bit) and profile (5 bits) share
// c[1]; c[2..5] hold 32 compatibility flags written bit-reversed in hex, c[6..11] the constraint
// bytes, c[12] the level. For example, c[1] = 0x01, flags 0x60000000, level 93 and constraints
// 0xB0 followed by zeros give hvc1.1.6.L93.B0.
std::string hvcc_codec(const std::string& type, ByteSpan c) {
    std::string text = type + ".";
    static constexpr const char* spaces[] = {"", "A", "B", "C"};
    text += spaces[c[1] >> 6];
    text += std::to_string(c[1] & 0x1F);
    uint32_t flags = read_u32(c, 2);
    uint32_t reversed = 0;
    for (int bit = 0; bit < 32; ++bit)
        if (flags & (1u << bit)) reversed |= 1u << (31 - bit);
    text += fmt::format(".{:x}", reversed);
    text += (c[1] & 0x20) ? ".H" : ".L";
    text += std::to_string(c[12]);
    // Trailing zero constraint bytes are left out; when all six are zero, last ends at 5 and none
    // is written.
    size_t last = 11;
    while (last >= 6 && c[last] == 0) --last;
    for (size_t k = 6; k <= last && last >= 6; ++k) text += fmt::format(".{:X}", c[k]);
    return text;
}

std::optional<std::string> codec_entry(ByteSpan trak) {
    auto mdia = find_child_box(trak, "mdia");
    if (!mdia) return std::nullopt;
    auto minf = find_child_box(*mdia, "minf");
    if (!minf) return std::nullopt;
    auto stbl = find_child_box(*minf, "stbl");
    if (!stbl) return std::nullopt;
    auto stsd = find_child_box(*stbl, "stsd");
    if (!stsd || stsd->size() < 8) return std::nullopt;
    // Skips stsd's version, flags and entry count; only the first sample entry is read.
    ByteSpan entries = stsd->subspan(8);
    auto boxes = list_boxes(entries);
    if (boxes.empty()) return std::nullopt;
    const BoxSpan& entry = boxes.front();
    ByteSpan payload = payload_of(entries, entry);
    std::string type = four_text(entry.type);
    // Visual sample entries hold 78 bytes of fields before their children.
    auto child = [&](const char (&name)[5]) -> std::optional<Bytes> {
        if (payload.size() < 78) return std::nullopt;
        for (OwnedBox& box : own_child_boxes(payload.subspan(78)))
            if (std::equal(box.type.begin(), box.type.end(), name)) return std::move(box.payload);
        return std::nullopt;
    };
    if (type == "avc1" || type == "avc3") {
        auto avcc = child("avcC");
        // avcC bytes 1 to 3 are profile, compatibility flags and level, each as two hex digits,
        // for example avc1.64001f.
        if (avcc && avcc->size() >= 4) return type + "." + hex2((*avcc)[1]) + hex2((*avcc)[2]) + hex2((*avcc)[3]);
        return type;
    }
    if (type == "hvc1" || type == "hev1") {
        auto hvcc = child("hvcC");
        if (hvcc && hvcc->size() > 12) return hvcc_codec(type, *hvcc);
        return type;
    }
    // Fixed strings, without reading the entry's descriptors.
    if (type == "mp4a") return "mp4a.40.2";
    if (type == "mp4v") return "mp4v.61";
    // Timecode tracks get no entry, so they are left out of the codecs list.
    if (type == "tmcd") return std::nullopt;
    return type;
}

// Visits only the trak boxes directly under the first moov.
void each_trak(ByteSpan init_segment, auto&& visit) {
    auto moov = find_child_box(init_segment, "moov");
    if (!moov) return;
    for (const BoxSpan& box : list_boxes(*moov))
        if (box.is("trak")) visit(payload_of(*moov, box));
}

}  // namespace

std::vector<BoxSpan> list_boxes(ByteSpan bytes) {
    std::vector<BoxSpan> boxes;
    size_t at = 0;
    // Stops at the first header that does not fit, so a truncated or malformed tail is dropped
    // rather than read past.
    while (bytes.size() - at >= 8) {
        uint64_t size = read_u32(bytes, at);
        size_t header = 8;
        // Size 1 means a 64-bit size follows the type, making the header 16 bytes.
        if (size == 1) {
            if (bytes.size() - at < 16) break;
            size = read_u64(bytes, at + 8);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        if (size < header || size > bytes.size() - at) break;
        BoxSpan box;
        box.start = at;
        box.payload = at + header;
        std::copy_n(bytes.begin() + ptrdiff_t(at + 4), 4, box.type.begin());
        box.end = at + size_t(size);
        boxes.push_back(box);
        at = box.end;
    }
    return boxes;
}

// Returns the payload of the first box of that type at this level only, not the whole box.
std::optional<ByteSpan> find_child_box(ByteSpan bytes, const char (&type)[5]) {
    for (const BoxSpan& box : list_boxes(bytes))
        if (box.is(type)) return payload_of(bytes, box);
    return std::nullopt;
}

// Copies each payload, so the result outlives bytes.
std::vector<OwnedBox> own_child_boxes(ByteSpan bytes) {
    std::vector<OwnedBox> owned;
    for (const BoxSpan& box : list_boxes(bytes)) {
        ByteSpan payload = payload_of(bytes, box);
        owned.push_back({box.type, Bytes(payload.begin(), payload.end())});
    }
    return owned;
}

// Tracks missing tkhd, mdia, mdhd or hdlr, or too short to hold their fields, are skipped.
std::vector<TrakInfo> read_trak_infos(ByteSpan init_segment) {
    std::vector<TrakInfo> infos;
    each_trak(init_segment, [&](ByteSpan trak) {
        if (auto info = trak_info(trak)) infos.push_back(std::move(*info));
    });
    return infos;
}

// Comma-separated codec strings in trak order; a track without a codec entry leaves no empty item.
std::string codecs_from_init_segment(ByteSpan init_segment) {
    std::string list;
    each_trak(init_segment, [&](ByteSpan trak) {
        if (auto entry = codec_entry(trak)) {
            if (!list.empty()) list += ",";
            list += *entry;
        }
    });
    return list;
}

// moof_size must equal the bytes this writes, because each trun's data offset, counted from the
// moof's start, is written before the moof is finished.
void write_moof(Bytes& out, uint32_t sequence_number, uint64_t moof_size, uint64_t mdat_header_size,
                std::span<const TrackFragment> fragments) {
    size_t moof = open_box(out, "moof");
    size_t mfhd = open_box(out, "mfhd");
    put_u32(out, 0);
    put_u32(out, sequence_number);
    close_box(out, mfhd);
    // The first trun's data begins right after the mdat header, and each later one after the data
    // of the fragments before it.
    uint64_t data_offset = moof_size + mdat_header_size;
    for (const TrackFragment& fragment : fragments) {
        size_t traf = open_box(out, "traf");
        size_t tfhd = open_box(out, "tfhd");
        put_u32(out, 0x020000);  // default-base-is-moof
        put_u32(out, fragment.track_id);
        close_box(out, tfhd);
        size_t tfdt = open_box(out, "tfdt");
        // tfdt version 1: a 64-bit base decode time.
        put_u32(out, 0x01000000);
        put_u64(out, uint64_t(fragment.base_media_decode_time));
        close_box(out, tfdt);
        // Flags 0xF01 mark data offset, per-sample duration, size, flags and composition offset as
        // present, so each sample takes 16 bytes.
        size_t trun = open_box(out, "trun");
        put_u32(out, 0x01000F01);  // version 1: signed composition offsets
        put_u32(out, uint32_t(fragment.samples.size()));
        put_u32(out, uint32_t(data_offset));
        for (const FragmentSample& sample : fragment.samples) {
            put_u32(out, sample.duration);
            put_u32(out, sample.size);
            // Sync samples depend on no other; other samples depend on others and carry the
            // non-sync bit.
            put_u32(out, sample.sync ? 0x02000000 : 0x01010000);
            put_u32(out, uint32_t(sample.composition_offset));
        }
        close_box(out, trun);
        close_box(out, traf);
        data_offset += fragment.data_size();
    }
    close_box(out, moof);
}

uint64_t TrackFragment::data_size() const {
    uint64_t total = 0;
    for (const Bytes& piece : data) total += piece.size();
    return total;
}

SegmentPieces segment_pieces(std::vector<TrackFragment> fragments, uint32_t sequence_number) {
    // The moof header (8) plus mfhd (16) make 24; each traf adds its header 8, tfhd 16, tfdt 20
    // and trun's fixed 20, making 64, plus 16 per sample. One fragment of 3 samples gives 24 + 64
    // + 48 = 136 bytes.
    uint64_t moof_size = 24;
    uint64_t data_total = 0;
    size_t count = 1;
    for (const TrackFragment& fragment : fragments) {
        moof_size += 64 + 16 * uint64_t(fragment.samples.size());
        data_total += fragment.data_size();
        count += fragment.data.size();
    }
    // mdat's 32-bit size counts its own 8-byte header, so at 2^32 - 8 bytes of data or more the
    // 64-bit form with a 16-byte header is used.
    const bool large = data_total + 8 >= (uint64_t(1) << 32);
    const uint64_t mdat_header = large ? 16 : 8;
    SegmentPieces pieces;
    pieces.reserve(count);
    // The first piece holds the moof and the mdat header; the data pieces follow in fragment
    // order, matching the offsets in each trun.
    Bytes& head = pieces.emplace_back();
    head.reserve(size_t(moof_size + mdat_header));
    write_moof(head, sequence_number, moof_size, mdat_header, fragments);
    if (large) {
        put_u32(head, 1);
        put_type(head, "mdat");
        put_u64(head, data_total + 16);
    } else {
        put_u32(head, uint32_t(data_total + 8));
        put_type(head, "mdat");
    }
    for (TrackFragment& fragment : fragments) {
        for (Bytes& piece : fragment.data) pieces.push_back(std::move(piece));
    }
    return pieces;
}

// Each piece's memory is released as soon as it is copied.
Bytes join_pieces(SegmentPieces pieces) {
    size_t total = 0;
    for (const Bytes& piece : pieces) total += piece.size();
    Bytes out;
    out.reserve(total);
    for (Bytes& piece : pieces) {
        out.insert(out.end(), piece.begin(), piece.end());
        Bytes().swap(piece);
    }
    return out;
}

Bytes write_segment(std::vector<TrackFragment> fragments, uint32_t sequence_number) {
    return join_pieces(segment_pieces(std::move(fragments), sequence_number));
}

std::vector<std::pair<size_t, size_t>> split_nal_units(ByteSpan bytes) {
    std::vector<size_t> starts;  // start code positions; payload at +3
    // After a match the three bytes are skipped, so one start code is not found twice.
    for (size_t j = 0; j + 3 <= bytes.size();) {
        if (bytes[j] == 0 && bytes[j + 1] == 0 && bytes[j + 2] == 1) {
            starts.push_back(j);
            j += 3;
        } else {
            ++j;
        }
    }
    std::vector<std::pair<size_t, size_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t begin = starts[k] + 3;
        size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
        // Zeros before the next start code are trimmed, which drops the leading zero of a 4-byte
        // start code and any trailing zero bytes; the last unit runs to the end untrimmed.
        if (k + 1 < starts.size())
            while (end > begin && bytes[end - 1] == 0) --end;
        // Empty units, such as two start codes back to back, are dropped.
        if (end > begin) units.emplace_back(begin, end);
    }
    return units;
}

Bytes annex_b_to_length_prefixed(ByteSpan bytes, NalRule rule) {
    Bytes out;
    out.reserve(bytes.size() + 16);
    for (auto [begin, end] : split_nal_units(bytes)) {
        uint8_t first = bytes[begin];
        // Access unit delimiters are dropped: H.264 type 9 in the low 5 bits, HEVC type 35 in bits
        // 1 to 6 (35 << 1 = 0x46).
        bool delimiter = rule == NalRule::h264 ? (first & 0x1F) == 9 : (first & 0x7E) == 0x46;
        if (delimiter) continue;
        // Each unit gets a 4-byte big-endian length in place of its start code.
        put_u32(out, uint32_t(end - begin));
        out.insert(out.end(), bytes.begin() + ptrdiff_t(begin), bytes.begin() + ptrdiff_t(end));
    }
    return out;
}

// Checks only for a 3- or 4-byte start code at the very start.
bool is_annex_b(ByteSpan b) {
    return (b.size() > 2 && b[0] == 0 && b[1] == 0 && b[2] == 1) ||
           (b.size() > 3 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1);
}

Bytes annex_b_parameter_sets(ByteSpan bytes, NalRule rule) {
    Bytes out;
    for (auto [begin, end] : split_nal_units(bytes)) {
        uint8_t first = bytes[begin];
        // SPS and PPS (types 7 and 8) for H.264; VPS, SPS and PPS (types 32 to 34) for HEVC.
        bool wanted = rule == NalRule::h264 ? ((first & 0x1F) == 7 || (first & 0x1F) == 8)
                                            : ((first >> 1 & 0x3F) >= 32 && (first >> 1 & 0x3F) <= 34);
        if (!wanted) continue;
        // Written back in Annex B form, each after the 4-byte start code 00 00 00 01.
        put_u32(out, 1);
        out.insert(out.end(), bytes.begin() + ptrdiff_t(begin), bytes.begin() + ptrdiff_t(end));
    }
    return out;
}

}  // namespace engine
