#include "engine/playback/remux.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>

#include "clip_index_checks.h"
#include "engine/playback/remux_internal.h"
#include "engine/media_fixture.h"
#include "segment_boxes.h"
#include "served_media.h"

namespace engine {
namespace {

using testing_media::fixture;

// Opens the clip as the engine thread does.
Remuxer open_path(const std::string& path, AudioMode audio = AudioMode::automatic, MixMode mix = MixMode::none) {
    RemuxSettings settings;
    settings.audio = audio;
    settings.mix = mix;
    auto r = open_remuxer(path, settings);
    if (!r) {
        ADD_FAILURE() << path << ": " << r.error();
        return Remuxer{};
    }
    return std::move(*r);
}

Remuxer open_ok(const std::string& name, AudioMode audio = AudioMode::automatic, MixMode mix = MixMode::none) {
    return open_path(fixture(name), audio, mix);
}

std::vector<TrackKind> kinds(const Remuxer& r) {
    std::vector<TrackKind> out;
    for (const TrackPlan& t : r.tracks) out.push_back(t.kind);
    return out;
}

TEST(RemuxSetUp, DescribesCameraFiles) {
    using K = TrackKind;
    struct Case {
        const char* file;
        AudioMode audio;
        std::string fmp4;
        std::string mime_start;
        std::vector<K> kinds;
        std::vector<std::string> carried;
        std::optional<std::string> timecode;
        AnnexB annex_b;
    };
    const std::vector<Case> cases = {
        {"clip.mp4", AudioMode::automatic, "mp4", "video/mp4; codecs=\"avc1.", {K::PictureCopy, K::SoundCopy},
         {"copy"}, std::nullopt, AnnexB::none},
        // Annex B picture; this muxer cannot copy AC-3 behind an empty moov.
        {"camera.m2ts", AudioMode::automatic, "mp4", "video/mp4; codecs=\"avc1.", {K::PictureCopy, K::SoundEncode},
         {"aac"}, std::nullopt, AnnexB::h264},
        // The web view's Media Source takes no ProRes: H.264 in MP4, with the PCM as AAC.
        {"camera.mov", AudioMode::automatic, "mp4", "video/mp4; codecs=\"avc1.",
         {K::PictureEncode, K::SoundEncode}, {"aac"}, "10:00:00:00", AnnexB::none},
        // FLAC (which this muxer refuses in MP4) and ALAC (which the web view refuses) become AAC.
        {"flac.mkv", AudioMode::automatic, "mp4", "video/mp4; codecs=\"avc1.", {K::PictureCopy, K::SoundEncode},
         {"aac"}, std::nullopt, AnnexB::none},
        {"alac.mov", AudioMode::automatic, "mp4", "video/mp4; codecs=\"avc1.", {K::PictureCopy, K::SoundEncode},
         {"aac"}, std::nullopt, AnnexB::none},
        // MPEG-2 and two mono PCM tracks; this muxer stores no PCM in MP4.
        {"camera.mxf", AudioMode::automatic, "mp4", "video/mp4; codecs=\"mp4v.61,mp4a.40.2,mp4a.40.2\"",
         {K::PictureCopy, K::SoundEncode, K::SoundEncode}, {"aac", "aac"}, "01:00:00:00", AnnexB::none},
        {"camera.mxf", AudioMode::stereo, "mp4", "video/mp4; codecs=\"mp4v.61,mp4a.40.2\"",
         {K::PictureCopy, K::StereoPair}, {"left", "right"}, "01:00:00:00", AnnexB::none},
        {"twostereo.mp4", AudioMode::stereo, "mp4", "video/mp4", {K::PictureCopy, K::StereoOne}, {"stereo"},
         std::nullopt, AnnexB::none},
        {"clip.mp4", AudioMode::aac, "mp4", "video/mp4", {K::PictureCopy, K::SoundCopy}, {"copy"}, std::nullopt,
         AnnexB::none},
        {"stereo_lr.wav", AudioMode::automatic, "mp4", "audio/mp4; codecs=\"mp4a.40.2\"", {K::SoundEncode}, {"aac"},
         std::nullopt, AnnexB::none},
        {"mjpeg.mov", AudioMode::automatic, "mp4", "video/mp4; codecs=\"avc1.", {K::PictureEncode, K::SoundEncode},
         {"aac"}, std::nullopt, AnnexB::none},
        // Length-prefixed behind an avcC or hvcC record, though the first
        // unit's length (256 to 511 bytes) reads 00 00 01 xx.
        {"blackstart.mp4", AudioMode::automatic, "mp4", "video/mp4; codecs=\"avc1.", {K::PictureCopy}, {},
         std::nullopt, AnnexB::none},
        {"blackstart_hevc.mp4", AudioMode::automatic, "mp4", "video/mp4; codecs=\"hvc1.", {K::PictureCopy}, {},
         std::nullopt, AnnexB::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + std::string(" mode ") + std::to_string(int(c.audio)));
        Remuxer r = open_ok(c.file, c.audio);
        EXPECT_EQ(r.fmp4, c.fmp4);
        EXPECT_TRUE(r.mime.starts_with(c.mime_start)) << r.mime;
        EXPECT_EQ(kinds(r), c.kinds);
        std::vector<std::string> carried;
        for (const SoundTrackInfo& s : r.sound) carried.push_back(s.carried_as);
        EXPECT_EQ(carried, c.carried);
        EXPECT_EQ(r.timecode, c.timecode);
        EXPECT_EQ(r.annex_b, c.annex_b);
        // Track ids come back from the init segment, which holds only ftyp and moov.
        auto top = list_boxes(r.init_segment);
        ASSERT_EQ(top.size(), 2u);
        EXPECT_TRUE(top[0].is("ftyp") && top[1].is("moov"));
        for (const TrackPlan& t : r.tracks) EXPECT_GT(t.track_id, 0u);
        EXPECT_GE(r.segments, 1u);
    }
}

TEST(RemuxSetUp, MeasuresTheClip) {
    Remuxer clip = open_ok("clip.mp4");
    ASSERT_TRUE(clip.video);
    EXPECT_EQ(clip.video->gop_frames, 25u);
    EXPECT_EQ(clip.video->rate, "25/1");
    EXPECT_EQ(clip.video->width, 640u);
    EXPECT_EQ(clip.segment_s, 2.0);
    EXPECT_NEAR(clip.duration_s, 4.0, 0.05);
    // Key pictures every second up to 3 s: the last opens segment 1.
    EXPECT_EQ(clip.segments, 2u);
    // From the presentation zero (two pictures before the first shown) to the last picture's end.
    EXPECT_NEAR(clip.end_s - clip.start_s, 4.08, 0.001);

    // The transport stream starts its clock near 1.4 s.
    Remuxer ts = open_ok("numbered.m2ts");
    EXPECT_GT(ts.start_s, 1.0);
    EXPECT_NEAR(ts.first_frame_s, 0.0, 0.2);
    EXPECT_EQ(ts.segments, 5u);

    Remuxer sound = open_ok("stereo_lr.wav");
    EXPECT_FALSE(sound.video);
    EXPECT_EQ(sound.first_frame_s, 0.0);
    EXPECT_EQ(sound.frame_duration_s, 0.04);
    EXPECT_EQ(sound.segment_s, 2.0);

    Remuxer nodur = open_ok("nodur.mov");
    EXPECT_EQ(nodur.duration_s, 0.0);
    EXPECT_EQ(nodur.segments, 1u);
    EXPECT_NEAR(nodur.end_s - nodur.start_s, 2.0, 0.001);  // read from its last packets
}

TEST(RemuxSetUp, RefusesWhatItCannotPlay) {
    auto folder = std::filesystem::temp_directory_path() / ("qf-remux-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "notes.mp4") << "not a movie";
    auto missing = open_remuxer((folder / "notes.mp4").string(), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (folder / "notes.mp4").string() + ": Invalid data found when processing input");
    std::filesystem::remove_all(folder);

    // A track to re-encode without a decoder in this build fails the opening,
    // not every segment; so does a playlist longer than the bound.
    RemuxSettings short_list;
    short_list.max_segments = 1;
    RemuxSettings stereo;
    stereo.audio = AudioMode::stereo;
    struct Case {
        const char* file;
        RemuxSettings settings;
        std::string error;
    };
    for (const Case& c : {Case{"vorbis.mkv", {}, "no decoder for this sound"},
                          Case{"vorbis.mkv", stereo, "no decoder for this sound"},
                          Case{"vp8.mkv", {}, "no decoder for vp8"},
                          Case{"clip.mp4", short_list, "this clip is too long to play: more than 1 segments"}}) {
        SCOPED_TRACE(c.file);
        auto refused = open_remuxer(fixture(c.file), c.settings);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
}

struct Timeline {
    std::map<uint32_t, int64_t> next;  // track id -> where the next segment must start
    std::map<uint32_t, size_t> samples;
};

// Makes every segment, checks each track continues where the last one ended,
// and writes init + segments to a file for ffprobe.
Timeline play_through(Remuxer& r, const std::string& out_path) {
    Timeline timeline;
    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(r.init_segment.data()), std::streamsize(r.init_segment.size()));
    for (uint32_t i = 0; i < r.segments; ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        auto segment = make_media_segment(r, i);
        if (!segment) {
            ADD_FAILURE() << segment.error();
            continue;
        }
        // Every listed segment holds samples, and only those.
        const std::vector<ListedSegment> listed = listed_segments(r);
        EXPECT_EQ(segment->empty(), std::none_of(listed.begin(), listed.end(),
                                                 [&](const ListedSegment& l) { return l.index == i; }));
        if (segment->empty()) continue;
        auto parsed = testing_boxes::parse_segment(*segment);
        EXPECT_EQ(parsed.sequence, i + 1);
        for (const auto& track : parsed.tracks) {
            if (timeline.next.contains(track.track_id)) { EXPECT_EQ(track.base, timeline.next[track.track_id]); }
            timeline.next[track.track_id] = track.base + track.total_duration();
            timeline.samples[track.track_id] += track.durations.size();
            if (r.has_picture && track.track_id == r.tracks[0].track_id) { EXPECT_EQ(track.flags[0], 0x02000000u); }
        }
        out.write(reinterpret_cast<const char*>(segment->data()), std::streamsize(segment->size()));
    }
    return timeline;
}

// "codec_type=packets" lines of ffprobe over the played file.
std::string probe_packets(const std::string& path) {
    return testing_media::run_output("/usr/bin/ffprobe -v error -count_packets -show_entries "
                                     "stream=codec_type,nb_read_packets -of csv=p=0 '" + path + "'");
}

TEST(RemuxSegments, PicturesPlayThrough) {
    const std::string out = (std::filesystem::temp_directory_path() / ("qf-remux-copied-" + std::to_string(::getpid()) + ".mp4")).string();
    struct Case {
        const char* file;
        size_t pictures;
    };
    // vfr: 20 ms apart, then 60 ms; copied (its packets carry no durations) and re-encoded.
    for (const Case& c : {Case{"clip.mp4", 100}, Case{"camera.m2ts", 100}, Case{"numbered.mp4", 250},
                          Case{"mjpeg.mov", 50}, Case{"camera.mov", 100}, Case{"vfr.mp4", 100},
                          Case{"vfr.mov", 100}}) {
        SCOPED_TRACE(c.file);
        Remuxer r = open_ok(c.file);
        Timeline timeline = play_through(r, out);
        EXPECT_EQ(timeline.samples[r.tracks[0].track_id], c.pictures);
        std::string probed = probe_packets(out);
        EXPECT_NE(probed.find("video," + std::to_string(c.pictures)), std::string::npos) << probed;
    }
    std::filesystem::remove(out);
}

// Re-encoded pictures keep the clip's colours: untagged standard-definition
// DV counts as BT.601, as players take it.
TEST(RemuxSegments, ReencodedPicturesShowTheClipsColours) {
    const std::string out = (std::filesystem::temp_directory_path() / ("qf-remux-bars-" + std::to_string(::getpid()) + ".mp4")).string();
    constexpr int bars = 3;
    Remuxer r = open_ok("sdbars.mxf");
    ASSERT_TRUE(r.picture_encode);
    play_through(r, out);
    const auto want = testing_media::bar_colours(fixture("sdbars.mxf"), bars);
    const auto got = testing_media::bar_colours(out, bars);
    ASSERT_EQ(want.size(), size_t(bars));
    ASSERT_EQ(got.size(), size_t(bars));
    for (size_t bar = 0; bar < want.size(); ++bar) {
        for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(got[bar][k], want[bar][k], 3) << "bar " << bar << " component " << k;
    }
    std::filesystem::remove(out);
}

TEST(RemuxSegments, EncodedSoundStaysOnTheFrameGrid) {
    const std::string out = (std::filesystem::temp_directory_path() / ("qf-remux-sound-" + std::to_string(::getpid()) + ".mp4")).string();
    for (auto [file, audio] : {std::pair{"camera.mxf", AudioMode::stereo}, std::pair{"camera.mov", AudioMode::automatic},
                               std::pair{"stereo_lr.wav", AudioMode::automatic}, std::pair{"flac.mkv", AudioMode::automatic},
                               std::pair{"alac.mov", AudioMode::automatic}}) {
        SCOPED_TRACE(file);
        Remuxer r = open_ok(file, audio);
        Timeline timeline = play_through(r, out);
        const TrackPlan& sound = r.tracks.back();
        // About four seconds of 1024-sample frames, each segment continuing the last.
        double seconds = double(timeline.samples[sound.track_id]) * 1024 / sound.sample_rate;
        EXPECT_NEAR(seconds, r.duration_s, 0.1);
        std::string probed = probe_packets(out);
        EXPECT_NE(probed.find("audio,"), std::string::npos) << probed;
    }
    std::filesystem::remove(out);
}

// Sound from 0 s, pictures from 0.48 s: segment 0 starts each track at its
// own first sample, and the sound plays through whole.
TEST(RemuxSegments, SoundBeforeThePictureStartsAtItsOwnFirstSample) {
    const std::string out = (std::filesystem::temp_directory_path() / ("qf-remux-soundfirst-" + std::to_string(::getpid()) + ".mp4")).string();
    for (const char* file : {"soundfirst.mp4", "soundfirst.mov"}) {
        SCOPED_TRACE(file);
        Remuxer r = open_ok(file);
        ASSERT_EQ(r.tracks.size(), 2u);
        EXPECT_NEAR(r.first_frame_s, 0.48, 0.03);
        auto segment = make_media_segment(r, 0);
        ASSERT_TRUE(segment) << segment.error();
        auto parsed = testing_boxes::parse_segment(*segment);
        std::map<uint32_t, int64_t> base;
        for (const auto& track : parsed.tracks) base[track.track_id] = track.base;
        const TrackPlan& picture = r.tracks[0];
        const TrackPlan& sound = r.tracks[1];
        ASSERT_TRUE(base.contains(sound.track_id));
        EXPECT_LE(double(base[sound.track_id]) / sound.timescale, 0.03);
        EXPECT_NEAR(double(base[picture.track_id]) / picture.timescale, 0.48, 0.03);

        Timeline timeline = play_through(r, out);
        int64_t sound_end = timeline.next[sound.track_id];
        EXPECT_NEAR(double(sound_end) / sound.timescale, 4.0, 0.05);
    }
    std::filesystem::remove(out);
}

// A segment read after a seek carries what a read from the start gives:
// segments asked last to first come out as first to last, and every track
// runs on from one segment to the next. Matroska keeps no decode times;
// transport streams are read whole first; joined recordings take shifts.
TEST(RemuxSegments, SegmentsDoNotDependOnTheReadBefore) {
    struct Case {
        const char* file;
        size_t pictures;
    };
    for (const Case& c : {Case{"bframes.mkv", 200}, Case{"sparse_keys.mkv", 250}, Case{"keys.ts", 250},
                          Case{"threejoined.ts", 300}, Case{"zerotail.ts", 200}}) {
        SCOPED_TRACE(c.file);
        Remuxer r = open_ok(c.file);
        std::vector<Bytes> forward;
        for (uint32_t i = 0; i < r.segments; ++i) {
            auto segment = make_media_segment(r, i);
            ASSERT_TRUE(segment) << segment.error();
            forward.push_back(std::move(*segment));
        }
        for (uint32_t i = r.segments; i-- > 0;) {
            auto again = make_media_segment(r, i);
            ASSERT_TRUE(again) << again.error();
            EXPECT_TRUE(*again == forward[i]) << "segment " << i;
        }
        std::map<uint32_t, int64_t> next;
        size_t pictures = 0;
        for (uint32_t i = 0; i < r.segments; ++i) {
            if (forward[i].empty()) continue;
            for (const auto& track : testing_boxes::parse_segment(forward[i]).tracks) {
                if (next.contains(track.track_id)) { EXPECT_EQ(track.base, next[track.track_id]) << "segment " << i; }
                next[track.track_id] = track.base + track.total_duration();
                if (track.track_id != r.tracks[0].track_id) continue;
                pictures += track.durations.size();
                for (uint32_t d : track.durations) EXPECT_GT(d, 0u) << "segment " << i;
            }
        }
        EXPECT_EQ(pictures, c.pictures);
    }
}

// Two makings of one segment hold the same samples: copied tracks the same
// bytes, re-encoded sound the same frames (its decoder dithers from where
// reading began, so not the same bytes).
void expect_same_samples(const Remuxer& r, const Bytes& x, const Bytes& y) {
    const auto a = testing_boxes::parse_segment(x);
    const auto b = testing_boxes::parse_segment(y);
    ASSERT_EQ(a.tracks.size(), b.tracks.size());
    for (size_t t = 0; t < a.tracks.size(); ++t) {
        const auto& p = a.tracks[t];
        const auto& q = b.tracks[t];
        SCOPED_TRACE("track " + std::to_string(p.track_id));
        EXPECT_EQ(p.track_id, q.track_id);
        EXPECT_EQ(p.base, q.base);
        EXPECT_EQ(p.durations, q.durations);
        EXPECT_EQ(p.offsets, q.offsets);
        EXPECT_EQ(p.flags, q.flags);
        auto plan = std::find_if(r.tracks.begin(), r.tracks.end(), [&](const TrackPlan& e) { return e.track_id == p.track_id; });
        ASSERT_NE(plan, r.tracks.end());
        if (plan->kind != TrackKind::PictureCopy && plan->kind != TrackKind::SoundCopy) continue;
        EXPECT_EQ(p.sizes, q.sizes);
        const size_t length = size_t(std::accumulate(p.sizes.begin(), p.sizes.end(), uint64_t(0)));
        EXPECT_TRUE(std::equal(x.begin() + p.data_offset, x.begin() + p.data_offset + ptrdiff_t(length),
                               y.begin() + q.data_offset));
    }
}

// What the sparse read of a transport stream finds is what the full read
// finds: the joins (their shifts and where each stream meets them), the
// real end past zeros, where the last sample ends and the last key picture;
// so the segments count alike, and a segment made from places is the one
// made from the full read's key pictures. Joined recordings of every kind,
// sound alone, one key picture, and (made here, large enough that the
// places lie far apart) two half-hour recordings joined, their stamps the
// same.
TEST(RemuxSegments, TheSparseReadFindsWhatTheFullReadFinds) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("qf-remux-sparse-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto looped = [&](const std::string& part, const std::string& name) {
        const std::string out = (folder / name).string();
        testing_media::run_output("/usr/bin/ffmpeg -v error -nostdin -y -stream_loop 299 -i '" + fixture(part) +
                                  "' -c copy -f mpegts '" + out + "'");
        return out;
    };
    const std::string big = (folder / "big_joined.ts").string();
    testing_media::run_output("cat '" + looped(".jn-a0.ts", "a.ts") + "' '" + looped(".jn-b0.ts", "b.ts") + "' > '" +
                              big + "'");
    std::vector<std::string> paths = {big};
    for (const char* name : {"keys.ts", "zerotail.ts", "threejoined.ts", "threejoined_sound.ts", "joined_same.ts",
                             "joined_earlier.ts", "joined_jump.ts", "soundlonger.ts", "beepflash.ts",
                             "sizechange.ts", "joined.ts", "numbered.m2ts", "onekey.m2ts", "long.m2ts", "fuzzed.m2ts",
                             "damaged.m2ts", "camera.m2ts", "overlap.ts", "overlap_sound.ts", "gap.ts", "starts.ts"})
        paths.push_back(fixture(name));
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        Remuxer sparse = open_path(path);
        ASSERT_TRUE(sparse.index);
        EXPECT_TRUE(sparse.index->surveyed);
        // Read far apart, not whole.
        if (path == big) { EXPECT_FALSE(sparse.index->every_key); }
        Remuxer whole = open_path(path);
        auto full = scan_clip(scan_plan(whole), [] { return false; });
        ASSERT_TRUE(full) << full.error();
        const ClipIndex& a = *sparse.index;
        const ClipIndex& b = *full;
        testing_index::expect_same_joins_and_end(a, b);
        if (sparse.has_picture) {
            ASSERT_TRUE(a.last_cut);
            ASSERT_FALSE(b.marks.empty());
            EXPECT_EQ(*a.last_cut, b.marks.back().cut);
        }
        if (a.every_key) {
            ASSERT_EQ(a.marks.size(), b.marks.size());
            for (size_t k = 0; k < a.marks.size(); ++k) EXPECT_EQ(a.marks[k].cut, b.marks[k].cut) << "mark " << k;
        }
        ASSERT_TRUE(use_clip_index(whole, *full));
        EXPECT_EQ(sparse.segments, whole.segments);
        EXPECT_EQ(sparse.end_s, whole.end_s);
        // Segments of the windows about each join, one a third in, and the last.
        std::vector<uint32_t> asked = {sparse.segments / 3, sparse.segments - 1};
        const int place = sparse.has_picture ? sparse.picture_stream : b.sound_ends.front().stream;
        for (const ClipJoin& join : b.joins) {
            auto after = std::find_if(b.marks.begin(), b.marks.end(),
                                      [&](const ClipMark& m) { return m.from >= join.taken_at[size_t(place)]; });
            if (after == b.marks.end()) continue;
            const uint32_t window = uint32_t(std::max(0.0, (after->cut - sparse.start_s) / sparse.segment_s));
            for (uint32_t i : {window, window + 1, window > 0 ? window - 1 : window})
                if (i < sparse.segments) asked.push_back(i);
        }
        for (uint32_t i : asked) {
            SCOPED_TRACE("segment " + std::to_string(i));
            auto x = make_media_segment(sparse, i);
            auto y = make_media_segment(whole, i);
            ASSERT_TRUE(x) << x.error();
            ASSERT_TRUE(y) << y.error();
            expect_same_samples(sparse, *x, *y);
        }
    }
    std::filesystem::remove_all(folder);
}

// Whatever the stamps do where no join was found, the windows divide the
// file: every picture and sound sample is served once, each track runs on
// from one segment to the next, and no sample lasts nothing or longer than a
// window. Recordings joined by cat as their stamps overlap by 1.5 s (as an
// index that missed the joins sees them: its joins taken away), and copies
// that overlap across the 33-bit turn of the stamps, one wrapping right after
// an overlap.
TEST(RemuxSegments, WindowsDivideTheFileWhateverItsStampsDo) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("qf-remux-stamps-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const double turn = double(int64_t(1) << 33) / 90000;
    struct Case {
        const char* name;
        std::vector<double> offsets;  // seconds, per copy of a 4 s recording
    };
    for (const Case& c : {Case{"overlapping.ts", {0, 2.5, 5, 7.5}},
                          Case{"turning.ts", {turn - 6, turn - 4.5, turn - 3}},
                          Case{"turning_after.ts", {turn - 5.6, turn - 7.1, turn - 3}}}) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = folder / c.name;
        {
            std::ofstream joined(path, std::ios::binary);
            for (double offset : c.offsets) {
                const std::filesystem::path copy = folder / "copy.ts";
                const int64_t ticks = std::llround(offset * 90000);
                testing_served::restamp_transport_stream(fixture(".rec-0.ts"), copy,
                                                         [&](int64_t t) { return t + ticks; });
                joined << std::ifstream(copy, std::ios::binary).rdbuf();
            }
        }
        Remuxer r = open_path(path.string());
        ASSERT_TRUE(r.index);
        r.index->joins.clear();
        r.index->marks.clear();
        r.index->every_key = false;
        r.windows = WindowMemo{};
        // Every window, as a player of the sparse read's playlist asks them.
        const std::filesystem::path out = folder / "served.mp4";
        std::ofstream served(out, std::ios::binary);
        served.write(reinterpret_cast<const char*>(r.init_segment.data()), std::streamsize(r.init_segment.size()));
        std::map<uint32_t, int64_t> next;  // track id -> where its next segment must start
        for (uint32_t i = 0; i < r.segments; ++i) {
            SCOPED_TRACE("segment " + std::to_string(i));
            auto segment = make_media_segment(r, i);
            ASSERT_TRUE(segment) << segment.error();
            served.write(reinterpret_cast<const char*>(segment->data()), std::streamsize(segment->size()));
            if (segment->empty()) continue;
            for (const auto& track : testing_boxes::parse_segment(*segment).tracks) {
                if (next.contains(track.track_id)) { EXPECT_EQ(track.base, next[track.track_id]); }
                next[track.track_id] = track.base + track.total_duration();
                const TrackPlan& plan = *std::find_if(r.tracks.begin(), r.tracks.end(),
                                                      [&](const TrackPlan& t) { return t.track_id == track.track_id; });
                for (uint32_t d : track.durations) {
                    EXPECT_GT(d, 0u);
                    EXPECT_LE(double(d) / plan.timescale, r.segment_s);
                }
            }
        }
        served.close();
        EXPECT_EQ(testing_served::picture_hashes(out), testing_served::picture_hashes(path));
        EXPECT_EQ(testing_served::sound_samples(out), testing_served::sound_samples(path));
    }
    std::filesystem::remove_all(folder);
}

// Sound alone, of three recordings joined with cat: read whole, each
// segment reads from a mark of the full read, and the sound plays through.
TEST(RemuxSegments, JoinedSoundPlaysThrough) {
    const std::string out = (std::filesystem::temp_directory_path() / ("qf-remux-joined-" + std::to_string(::getpid()) + ".mp4")).string();
    for (AudioMode audio : {AudioMode::automatic, AudioMode::stereo}) {
        SCOPED_TRACE(int(audio));
        Remuxer r = open_ok("threejoined_sound.ts", audio);
        ASSERT_TRUE(r.index);
        // 4.032 s of AAC each, one after the other: the last segment holds the last 0.096 s.
        EXPECT_EQ(r.segments, 7u);
        Timeline timeline = play_through(r, out);
        const TrackPlan& sound = r.tracks.back();
        EXPECT_NEAR(double(timeline.next[sound.track_id]) / sound.timescale, 12.096, 0.03);
    }
    std::filesystem::remove(out);
}

TEST(RemuxSegments, WindowsWithoutPicturesAreEmpty) {
    Remuxer r = open_ok("clip.mp4");
    auto past = make_media_segment(r, r.segments + 3);
    ASSERT_TRUE(past) << past.error();
    EXPECT_TRUE(past->empty());
    // The same segment twice gives the same bytes.
    auto first = make_media_segment(r, 1);
    auto again = make_media_segment(r, 1);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(*first, *again);
}

// One segment may hold only so much media: beyond it, a clear error instead
// of the computer's memory.
TEST(RemuxSegments, SegmentsStayWithinTheirBounds) {
    RemuxSettings few_bytes;
    few_bytes.max_segment_bytes = 1 << 20;
    RemuxSettings short_span;
    short_span.max_segment_span_s = 1;
    struct Case {
        const char* file;
        RemuxSettings settings;
        std::string error;
    };
    for (const Case& c : {Case{"camera.mov", few_bytes, "making segment 0: more than 1 MiB of media in one segment"},
                          Case{"clip.mp4", short_span, "making segment 0: more than 1 s of media in one segment"}}) {
        SCOPED_TRACE(c.file);
        auto r = open_remuxer(fixture(c.file), c.settings);
        ASSERT_TRUE(r) << r.error();
        auto segment = make_media_segment(*r, 0);
        ASSERT_FALSE(segment);
        EXPECT_EQ(segment.error(), c.error);
    }
}

TEST(SegmentSound, MixesAndCutsOnTheGrid) {
    DecodedSound sound{0, {{1.0f, 0.25f}, {-1.0f, 0.75f}}};
    DecodedSound mono = sound;
    apply_mix_mode(mono, MixMode::mono);
    EXPECT_EQ(mono.channels[0][0], 0.0f);
    EXPECT_EQ(mono.channels[1][0], 0.0f);
    DecodedSound reverse = sound;
    apply_mix_mode(reverse, MixMode::reverse);
    EXPECT_EQ(reverse.channels[0], sound.channels[1]);
    EXPECT_EQ(reverse.channels[1], sound.channels[0]);

    auto pair = merge_stereo_pair(DecodedSound{10, {{1, 1, 1}}}, std::nullopt);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first, 10);
    EXPECT_EQ(pair->channels[1], (std::vector<float>{0, 0, 0}));

    // 48 kHz, window from 2.000 s: a = 96000, first frame kept at 96256.
    DecodedSound long_sound{0, {std::vector<float>(48000 * 5, 0.1f)}};
    auto fragment = encode_aac_fragment(1, long_sound, 96000, 192000, 48000, 1, 128000);
    ASSERT_TRUE(fragment) << fragment.error();
    EXPECT_EQ(fragment->base_media_decode_time, 96256);
    EXPECT_EQ(fragment->samples.size(), size_t(188 - 94));  // frames 94 .. 187
    // Sound that starts after the window: nothing.
    auto late = encode_aac_fragment(1, DecodedSound{500000, {std::vector<float>(4096, 0.1f)}}, 0, 96000, 48000, 1,
                                    128000);
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->samples.empty());
}

// A segment's sound read from a place may begin with damaged data, which the
// decoder can take for frames of another kind (stereo at 24 kHz in a mono
// 48 kHz track): each frame is converted as what it is.
TEST(SegmentSound, DecodesFramesOfAnotherKind) {
    const auto folder = std::filesystem::temp_directory_path() / ("qf-remux-kinds-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto sound_packets = [](const MediaInput& input) {
        std::vector<OwnedPacket> packets;
        while (auto packet = read_packet(input)) {
            if (!*packet) break;
            packets.push_back(std::move(**packet));
        }
        return packets;
    };
    auto mp2 = [&](const char* name, int rate, int channels) {
        const std::string path = (folder / name).string();
        testing_media::run_output(fmt::format("/usr/bin/ffmpeg -v error -nostdin -y -f lavfi -i "
                                              "sine=frequency=440:sample_rate={}:duration=1 -ac {} -c:a mp2 -f mpegts '{}'",
                                              rate, channels, path));
        auto input = open_media_input(path);
        EXPECT_TRUE(input) << input.error();
        return std::move(*input);
    };
    const MediaInput track = mp2("track.ts", 48000, 1);
    const MediaInput other = mp2("other.ts", 24000, 2);
    std::vector<OwnedPacket> packets = sound_packets(other);
    packets.resize(2);
    for (OwnedPacket& p : sound_packets(track)) packets.push_back(std::move(p));
    std::vector<const OwnedPacket*> list;
    for (const OwnedPacket& p : packets) list.push_back(&p);
    for (int channels : {1, 2}) {
        auto sound = decode_sound_packets(track, 0, list, 48000, channels, 0, 1, 90000);
        ASSERT_TRUE(sound) << sound.error();
        ASSERT_TRUE(*sound);
        EXPECT_GE((*sound)->channels.at(0).size(), size_t(48000));
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace engine
