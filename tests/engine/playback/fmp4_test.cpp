/*
 * Exercises the fMP4 helpers on hand-built bytes. It checks list_boxes walking a run of top-level
 * boxes, and read_trak_infos and codecs_from_init_segment reading an init segment that trak and
 * visual_entry assemble. It then checks write_segment laying out moof and mdat, and the splitting
 * and rewriting of Annex B units for H.264 and HEVC. Boxes come from the box, u32 and bytes_of
 * helpers of segment_boxes.h, and written segments are read back with its parse_segment.
 */
#include "engine/playback/fmp4.h"

#include <gtest/gtest.h>

#include <string>

#include "segment_boxes.h"

namespace engine {
namespace {

using testing_boxes::box;
using testing_boxes::bytes_of;
using testing_boxes::u32;

TEST(Fmp4Boxes, WalksRunsAndStopsAtMalformedBoxes) {
    Bytes two = box("ftyp", bytes_of("isom"));
    Bytes moov = box("moov", bytes_of("abc"));
    two.insert(two.end(), moov.begin(), moov.end());
    Bytes to_end = box("ftyp", {});
    // A size field of 0 makes the mdat run to the end of the bytes: 8 bytes of ftyp plus these 11
    // give the end of 19.
    Bytes zero_sized = {0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2, 3};
    to_end.insert(to_end.end(), zero_sized.begin(), zero_sized.end());
    // Size 1 means a 64-bit size follows the type; here it is 18, the whole box.
    Bytes large = {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 18, 9, 9};
    Bytes overrun = box("ftyp", {});
    // Claims 64 bytes with only 9 left, so the walk keeps the ftyp and stops there.
    Bytes past_end = {0, 0, 0, 64, 'm', 'o', 'o', 'v', 1};
    overrun.insert(overrun.end(), past_end.begin(), past_end.end());

    struct Case {
        const char* name;
        Bytes run;
        std::vector<std::string> types;
        std::vector<size_t> ends;
    };
    // Ends are offsets just past each box, an 8-byte header plus payload: ftyp with "isom" ends at
    // 12 and the 11-byte moov at 23. Seven bytes cannot hold a header and give no box.
    const std::vector<Case> cases = {
        {"two boxes", two, {"ftyp", "moov"}, {12, 23}},
        {"size 0 runs to the end", to_end, {"ftyp", "mdat"}, {8, 19}},
        {"size 1 has a 64-bit size", large, {"mdat"}, {18}},
        {"seven bytes", Bytes(7, 0), {}, {}},
        {"a box past the end ends the walk", overrun, {"ftyp"}, {8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> types;
        std::vector<size_t> ends;
        for (const BoxSpan& b : list_boxes(c.run)) {
            types.emplace_back(b.type.data(), 4);
            ends.push_back(b.end);
        }
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(ends, c.ends);
    }
    // With the 64-bit size, the payload starts after 16 header bytes, not 8.
    EXPECT_EQ(list_boxes(large)[0].payload, 16u);
}

// moov > trak > tkhd, mdia > (mdhd, hdlr, minf > stbl > stsd > entry)
Bytes trak(uint8_t tkhd_version, uint32_t id, uint32_t timescale, const char* handler, const Bytes& entry) {
    // The track id goes in the last four bytes of the tkhd payload: offset 20 of 24 for version 1,
    // offset 12 of 16 for version 0.
    Bytes tkhd(tkhd_version == 1 ? 24 : 16, 0);
    tkhd[0] = tkhd_version;
    Bytes id_bytes = u32(id);
    std::copy(id_bytes.begin(), id_bytes.end(), tkhd.end() - 4);
    Bytes mdhd(16, 0);
    Bytes scale = u32(timescale);
    // The timescale goes at offset 12 of the mdhd payload, and the four-character handler at
    // offset 8 of hdlr.
    std::copy(scale.begin(), scale.end(), mdhd.begin() + 12);
    Bytes hdlr(12, 0);
    std::copy(handler, handler + 4, hdlr.begin() + 8);
    // Zero version and flags, then an entry count of 1, then the single sample entry.
    Bytes stsd = {0, 0, 0, 0, 0, 0, 0, 1};
    stsd.insert(stsd.end(), entry.begin(), entry.end());
    Bytes mdia = box("mdhd", mdhd);
    for (const Bytes& b : {box("hdlr", hdlr), box("minf", box("stbl", box("stsd", stsd)))})
        mdia.insert(mdia.end(), b.begin(), b.end());
    Bytes trak_payload = box("tkhd", tkhd);
    Bytes mdia_box = box("mdia", mdia);
    trak_payload.insert(trak_payload.end(), mdia_box.begin(), mdia_box.end());
    return box("trak", trak_payload);
}

Bytes visual_entry(const char* type, const char* config_type, const Bytes& config) {
    // 78 zero bytes of fixed sample-entry fields come before the configuration child box.
    Bytes payload(78, 0);
    Bytes child = box(config_type, config);
    payload.insert(payload.end(), child.begin(), child.end());
    return box(type, payload);
}

TEST(Fmp4Boxes, ReadsTrakFactsAndCodecs) {
    Bytes avcc = {1, 0x64, 0x00, 0x1f, 0xff};
    Bytes hvcc(23, 0);
    hvcc[1] = 0x01;                          // profile space 0, tier L, Main
    hvcc[2] = 0x60;                          // compatibility flags 0x60000000
    hvcc[6] = 0xB0;                          // constraint bytes B0 00 00 00 00 00
    hvcc[12] = 93;                           // level 3.1
    Bytes hvcc_plain = hvcc;
    hvcc_plain[6] = 0;
    Bytes moov;
    // The tmcd trak adds nothing to the codecs string, which lists six entries for seven traks.
    // The avc1 with a colr box instead of avcC, and the apch entry, come out as bare
    // four-character types.
    for (const Bytes& t : {trak(1, 7, 12800, "vide", visual_entry("avc1", "avcC", avcc)),
                           trak(0, 2, 48000, "soun", box("mp4a", Bytes(28, 0))),
                           trak(0, 3, 90000, "vide", visual_entry("hvc1", "hvcC", hvcc)),
                           trak(0, 4, 90000, "vide", visual_entry("hev1", "hvcC", hvcc_plain)),
                           trak(0, 5, 90000, "vide", visual_entry("avc1", "colr", {})),
                           trak(0, 6, 30000, "tmcd", box("tmcd", Bytes(20, 0))),
                           trak(0, 8, 2997, "vide", box("apch", Bytes(78, 0)))})
        moov.insert(moov.end(), t.begin(), t.end());
    Bytes init = box("ftyp", bytes_of("iso6"));
    Bytes moov_box = box("moov", moov);
    init.insert(init.end(), moov_box.begin(), moov_box.end());

    std::vector<TrakInfo> traks = read_trak_infos(init);
    ASSERT_EQ(traks.size(), 7u);
    EXPECT_EQ(traks[0].track_id, 7u);  // tkhd version 1: offset 20
    EXPECT_EQ(traks[0].timescale, 12800u);
    EXPECT_EQ(traks[0].handler, "vide");
    EXPECT_EQ(traks[0].sample_entry, "avc1");
    EXPECT_EQ(traks[1].track_id, 2u);
    EXPECT_EQ(traks[1].sample_entry, "mp4a");
    // hev1, whose constraint bytes are all zero, drops the constraint part; an init with no moov
    // gives no codecs.
    EXPECT_EQ(codecs_from_init_segment(init), "avc1.64001f,mp4a.40.2,hvc1.1.6.L93.B0,hev1.1.6.L93,avc1,apch");
    EXPECT_EQ(codecs_from_init_segment(box("ftyp", {})), "");
}

TEST(Fmp4Segment, LaysOutMoofAndMdat) {
    TrackFragment picture;
    picture.track_id = 1;
    picture.base_media_decode_time = -1;
    // Samples read as {size, duration, composition offset, key}. The 60 pictures of 3 bytes make
    // the 180 bytes of data, and only the first is a key.
    for (int k = 0; k < 60; ++k) picture.samples.push_back({3, 512, k == 1 ? -1024 : 0, k == 0});
    picture.data = {Bytes(100, 0xAA), Bytes(80, 0xAA)};
    TrackFragment sound;
    sound.track_id = 2;
    // 96256 is 94 frames of 1024.
    sound.base_media_decode_time = 96256;
    for (int k = 0; k < 94; ++k) sound.samples.push_back({2, 1024, 0, true});
    sound.data = {Bytes(188, 0xBB)};
    Bytes segment = write_segment(std::vector<TrackFragment>{picture, sound}, 5);

    auto top = list_boxes(segment);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_TRUE(top[0].is("moof"));
    // The sizes fit a moof of 24 bytes before its trafs, and each traf taking 64 bytes plus 16 per
    // sample: 24 + (64 + 60·16) + (64 + 94·16) = 2616. One sample gives the 80 checked below.
    EXPECT_EQ(top[0].end, 2616u);
    EXPECT_TRUE(top[1].is("mdat"));
    EXPECT_EQ(top[1].end - top[1].start, 8u + 180 + 188);
    EXPECT_EQ(segment[top[1].payload], 0xAA);

    auto parsed = testing_boxes::parse_segment(segment);
    EXPECT_EQ(parsed.sequence, 5u);
    ASSERT_EQ(parsed.tracks.size(), 2u);
    // The picture's data begins at the mdat payload, 8 header bytes past 2616, and the sound's
    // data follows the picture's 180 bytes.
    EXPECT_EQ(parsed.tracks[0].data_offset, 2624u);
    EXPECT_EQ(parsed.tracks[1].data_offset, 2624u + 180);
    EXPECT_EQ(parsed.tracks[0].base, -1);  // two's complement
    EXPECT_EQ(parsed.tracks[1].base, 96256);
    // Only the first picture sample carries the key flag word.
    EXPECT_EQ(parsed.tracks[0].flags[0], 0x02000000u);
    EXPECT_EQ(parsed.tracks[0].flags[1], 0x01010000u);
    EXPECT_EQ(parsed.tracks[0].offsets[1], -1024);
    EXPECT_EQ(parsed.tracks[1].durations.size(), 94u);

    // One sample: a traf of 80 bytes.
    TrackFragment one;
    // Only samples and data are set, so the track id and base are left at their defaults.
    one.samples.push_back({1, 1, 0, true});
    one.data = {Bytes{7}};
    auto single = list_boxes(write_segment(std::vector<TrackFragment>{one}, 1));
    EXPECT_EQ(single[0].end, 24u + 80);
}

TEST(Fmp4Nal, SplitsAndRewritesAnnexB) {
    // Four units behind start codes of four and three bytes, starting 0x09, 0x67, 0x68 and 0x65.
    Bytes au = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5, 0};
    auto units = split_nal_units(au);
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(units[1], std::make_pair(size_t(10), size_t(13)));  // the SPS without the next start code's zero
    EXPECT_EQ(units[3].second, au.size());                         // the last unit keeps its trailing zero
    // Rewriting drops the 0x09 unit and puts a 4-byte length in place of each start code: 3, 2 and
    // 4, the last counting its trailing zero.
    Bytes expected = {0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3, 0, 0, 0, 4, 0x65, 4, 5, 0};
    EXPECT_EQ(annex_b_to_length_prefixed(au, NalRule::h264), expected);
    // Only the 0x67 and 0x68 units count as parameter sets, each put behind a 4-byte start code.
    EXPECT_EQ(annex_b_parameter_sets(au, NalRule::h264),
              (Bytes{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}));

    // Of these four units, rewriting keeps only those starting 0x40 and 0x26, and only the 0x40
    // unit counts as a parameter set.
    Bytes hevc = {0, 0, 1, 0x46, 1, 0x50, 0, 0, 1, 0x47, 1, 0, 0, 1, 0x40, 1, 9, 0, 0, 1, 0x26, 1, 7};
    EXPECT_EQ(annex_b_to_length_prefixed(hevc, NalRule::hevc), (Bytes{0, 0, 0, 3, 0x40, 1, 9, 0, 0, 0, 3, 0x26, 1, 7}));
    EXPECT_EQ(annex_b_parameter_sets(hevc, NalRule::hevc), (Bytes{0, 0, 0, 1, 0x40, 1, 9}));
    // Bytes without any start code rewrite to nothing.
    EXPECT_TRUE(annex_b_to_length_prefixed(Bytes{1, 2, 3, 4}, NalRule::h264).empty());
    // A 3- or 4-byte start code at the front is enough, even with nothing after it; two zeros, or
    // four bytes ending in 2, are not.
    EXPECT_TRUE(is_annex_b(Bytes{0, 0, 1, 5}));
    EXPECT_FALSE(is_annex_b(Bytes{0, 0}));
    EXPECT_TRUE(is_annex_b(Bytes{0, 0, 0, 1}));
    EXPECT_FALSE(is_annex_b(Bytes{0, 0, 0, 2, 5}));
}

}  // namespace
}  // namespace engine
