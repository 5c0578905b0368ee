#include "engine/cut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sys/mount.h>
#include <unistd.h>

#include "common/made_files.h"
#include "engine/job_file.h"
#include "engine/still.h"
#include "media_fixture.h"
#include "platform/paths.h"
#include "support/failing_file.h"

namespace {

namespace fs = std::filesystem;
using testing_media::fixture;
using testing_media::run_output;
using testing_media::shown_numbers;
using testing_media::shown_times;

class Cut : public testing_media::TempFolderTest {};

nlohmann::json probe(const std::string& path) {
    return nlohmann::json::parse(run_output(
        "ffprobe -v error -count_packets -show_entries "
        "stream=codec_type,codec_name,nb_read_packets,start_time:stream_tags=timecode:format_tags=major_brand "
        "-of json '" + path + "'"));
}

// The number painted into the part's first picture.
int first_picture(const std::string& path) {
    auto still = engine::qf_still(path, 0.0);
    if (!still) {
        ADD_FAILURE() << still.error();
        return -1;
    }
    uint32_t width = 0, height = 0;
    for (int i = 0; i < 4; ++i) {
        width |= uint32_t((*still)[size_t(i)]) << (8 * i);
        height |= uint32_t((*still)[size_t(4 + i)]) << (8 * i);
    }
    return testing_media::picture_number(still->data() + 8, width, height);
}

// Pictures that decode without error, counted by ffmpeg.
int64_t decodable_pictures(const std::string& path) {
    std::string text = run_output("/usr/bin/ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                  "stream=nb_read_frames -of csv=p=0 '" + path + "' 2>/dev/null");
    return text.empty() ? -1 : std::stoll(text);
}

// What ffmpeg says while decoding the file's first picture stream: empty when every picture decodes.
std::string decode_errors(const std::string& path) {
    return run_output("/usr/bin/ffmpeg -nostdin -v error -i '" + path + "' -map 0:v:0 -f null - 2>&1");
}

// This process's intermediate files of re-encoded parts in the temporary folder.
size_t intermediate_files() {
    const std::string prefix = "qf-part-" + std::to_string(::getpid());
    size_t found = 0;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        if (entry.path().filename().string().starts_with(prefix)) ++found;
    }
    return found;
}

TEST_F(Cut, RefusesPointsOutOfOrderBeforeOpeningTheClip) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<double, double> points[] = {{10, 5}, {5, 5}, {nan, 5}, {0, nan}};
    for (auto [in, out_point] : points) {
        SCOPED_TRACE(testing::Message() << in << " .. " << out_point);
        auto cut = engine::copy_part(fixture("missing.mov"), out("part.mov"), in, out_point);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error(), "The out point has to come after the in point.");
        EXPECT_FALSE(fs::exists(out("part.mov")));
    }
    auto missing = engine::copy_part(fixture("missing.mov"), out("part.mov"), 0, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "opening the clip: No such file or directory");
    // Before the clip, and inside the 6 s gap between gap.ts's two recordings
    // (A shown from 0 to 4 s, B from 9.925 s, its sound from 9.92 s, its
    // first key picture decoded at 9.845 s): nothing, not the group before.
    for (const auto& [clip, in, out_point] :
         {std::tuple{"numbered.mp4", -5.0, -1.0}, {"gap.ts", 4.5, 6.0}, {"gap.ts", 4.05, 9.9}, {"gap.ts", 4.05, 9.922}}) {
        SCOPED_TRACE(clip);
        auto nothing = engine::copy_part(fixture(clip), out("part.mp4"), in, out_point);
        ASSERT_FALSE(nothing);
        EXPECT_EQ(nothing.error(), "Nothing of this clip falls between the in and out points.");
        EXPECT_TRUE(fs::is_empty(m_dir));
    }
}

TEST_F(Cut, CopiesFromTheKeyPictureAtOrBeforeTheInPoint) {
    // numbered.*: 25 pictures a second, a key picture every 25; numbered.m2ts starts near 1.4 s.
    struct Case {
        std::string file;
        double in, out;
        int first;        // number of the part's first picture
        int64_t pictures; // pictures in the part
    };
    const Case cases[] = {
        {"numbered.mp4", 1.5, 3.0, 25, 51},     // 25 .. 75
        {"numbered.mp4", 0, 1.0, 0, 26},        // no seek
        {"numbered.mp4", -2, 1.0, 0, 26},
        {"numbered.mp4", 8.2, 100, 200, 50},    // to the end of the clip
        {"numbered.m2ts", 2.5, 4.0, 50, 50},    // from the clip's start, where the sound begins a little earlier
        {"numbered.m2ts", 0.5, 2.0, 0, 50},     // inside the first group of pictures
        {"onekey.m2ts", 1.0, 2.0, 0, 51},       // the only key picture is the first
        {"joined.ts", 0, 100, 0, 100},          // time stamps jump back at the join
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " " << c.in << " .. " << c.out);
        const std::string part = out("part.mp4");
        fs::remove(part);
        auto cut = engine::copy_part(fixture(c.file), part, c.in, c.out);
        ASSERT_TRUE(cut) << cut.error();
        nlohmann::json facts = probe(part);
        int64_t pictures = -1;
        for (const auto& s : facts["streams"]) {
            if (s["codec_type"] == "video") {
                pictures = std::stoll(s["nb_read_packets"].get<std::string>());
                EXPECT_NEAR(std::stod(s["start_time"].get<std::string>()), 0.0, 0.001);
            }
        }
        EXPECT_EQ(pictures, c.pictures);
        EXPECT_EQ(first_picture(part), c.first);
        EXPECT_EQ(decodable_pictures(part), c.pictures);
    }
}

TEST_F(Cut, PartsOfBPictureMaterialEndOnWholePictures) {
    // B-pictures refer to pictures shown after them: a part ends past the out
    // point where the pictures up to it are whole, and starts without the
    // pictures of an open group that refer to the one before.
    struct Case {
        std::string clip, ending;
        double in, out;
        int first, last;  // numbers of the first and last pictures; -1: not numbered
        int shown;        // pictures at least
    };
    const Case cases[] = {
        {"numbered.mp4", ".mp4", 2.0, 4.1, 50, 102, 53},
        {"numbered.m2ts", ".m2ts", 2.1, 4.1, 50, 102, 53},  // AVCHD-like, time stamps from 1.4 s
        {"xdcam.mxf", ".mxf", 1.0, 2.1, -1, -1, 28},         // MPEG-2, open groups of 12 with two B-pictures
        {"xdcam.mxf", ".mov", 0.5, 2.3, -1, -1, 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip + " as " + c.ending);
        const std::string part = out("part" + c.ending);
        auto cut = engine::copy_part(fixture(c.clip), part, c.in, c.out);
        ASSERT_TRUE(cut) << cut.error();
        EXPECT_EQ(decode_errors(part), "");
        const std::vector<double> times = shown_times(part);
        ASSERT_GE(times.size(), size_t(c.shown));
        for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], 0.04, 0.001) << "picture " << i;
        if (c.first >= 0) {
            const std::vector<int> numbers = shown_numbers(part);
            ASSERT_FALSE(numbers.empty());
            EXPECT_EQ(numbers.front(), c.first);
            EXPECT_GE(numbers.back(), c.last);
            EXPECT_LE(numbers.back(), c.last + 4);
            for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "picture " << i;
        }
        fs::remove(part);
    }
}

TEST_F(Cut, JoinedRecordingsKeepPictureAndSoundTogether) {
    // beepflash.ts: two recordings joined end to end, the first one's sound 1 s
    // shorter than its picture; the second flashes and beeps together 1 s in.
    const std::string part = out("joined.mp4");
    auto cut = engine::copy_part(fixture("beepflash.ts"), part, 0, 100);
    ASSERT_TRUE(cut) << cut.error();
    const testing_media::FlashAndBeep seen = testing_media::flash_and_beep(part);
    EXPECT_NEAR(seen.flash, 4.0, 0.05);
    EXPECT_NEAR(seen.beep, seen.flash, 0.03);
}

// The index of the picture on show at `at` among `shown`.
size_t on_show(const std::vector<testing_media::ShownPicture>& shown, double at) {
    size_t i = 0;
    while (i + 1 < shown.size() && shown[i + 1].time <= at + 0.001) ++i;
    return i;
}

// The part's pictures are `shown`'s from its picture `key` (the key picture
// at or before the in point) to the one on show at the out point, with the
// pictures the last ones refer to, as far apart as `shown` shows them.
// Returns where in `shown` the part starts.
size_t expect_shown_from(const std::vector<testing_media::ShownPicture>& pictures,
                         const std::vector<testing_media::ShownPicture>& shown, size_t key, double out_point) {
    if (pictures.empty()) {
        ADD_FAILURE() << "no picture";
        return 0;
    }
    size_t start = 0;
    while (start < shown.size() && shown[start].number != pictures.front().number) ++start;
    EXPECT_EQ(start, key) << "starts at picture " << pictures.front().number;
    if (start == shown.size()) return 0;
    const size_t last = on_show(shown, out_point);
    const size_t end = start + pictures.size() - 1;
    EXPECT_GE(end, last);
    EXPECT_LE(end, last + 4);
    for (size_t i = 0; i < pictures.size() && start + i < shown.size(); ++i) {
        EXPECT_EQ(pictures[i].number, shown[start + i].number) << "picture " << i;
        EXPECT_NEAR(pictures[i].time - pictures[0].time, shown[start + i].time - shown[start].time, 0.002)
            << "picture " << i;
    }
    return start;
}

// The part holds the pictures the preview shows between the two points, from
// the key picture at or before the in point (every 25th picture the preview
// shows: each recording holds whole groups of 25).
void expect_the_previews_pictures(const std::string& part, const std::vector<testing_media::ShownPicture>& shown,
                                  double in, double out_point) {
    EXPECT_EQ(decode_errors(part), "");
    expect_shown_from(testing_media::shown_pictures(part), shown, on_show(shown, in) / 25 * 25, out_point);
}

// What a part is saved as: the container by the ending, or compressed.
struct PartKind {
    std::string ending;
    bool compress;

    // The part of the fixture clip between the points, made at part.
    common::Result<void> cut(const std::string& clip, double in, double out_point, const std::string& part) const {
        return engine::cut_job({.clip = fixture(clip), .destination = part, .in_point = in, .out_point = out_point,
                                .compress = compress});
    }
    std::string named(const std::string& clip, double in, double out_point) const {
        return (testing::Message() << clip << " " << in << " .. " << out_point << " as " << ending
                                   << (compress ? " compressed" : ""))
            .GetString();
    }
};

struct Span {
    double start = 0, end = 0;  // seconds
};

// Where each stream's packets begin and end, by kind ("video", "audio"), as
// ffprobe reads the file: packets an edit list hides count too.
std::map<std::string, Span> stream_spans(const std::string& path) {
    nlohmann::json facts = nlohmann::json::parse(run_output(
        "/usr/bin/ffprobe -v error -show_entries stream=index,codec_type:packet=stream_index,pts_time,duration_time "
        "-of json '" + path + "'"));
    std::map<std::string, Span> spans;
    for (const auto& stream : facts["streams"]) {
        const std::string kind = stream["codec_type"];
        std::optional<Span> span;
        for (const auto& packet : facts["packets"]) {
            if (packet["stream_index"] != stream["index"] || !packet.contains("pts_time")) continue;
            const double at = std::stod(packet["pts_time"].get<std::string>());
            const double lasts =
                packet.contains("duration_time") ? std::stod(packet["duration_time"].get<std::string>()) : 0;
            span = span ? Span{std::min(span->start, at), std::max(span->end, at + lasts)} : Span{at, at + lasts};
        }
        if (span) spans[kind] = *span;
    }
    return spans;
}

// The part's sound starts no earlier than its first picture and ends no
// later than the AC-3 frame that plays when its last picture ends; a
// compressed part's starts with the AAC encoder's priming frame and may end
// with a padded one.
void expect_sound_with_the_pictures(const std::string& part, bool compressed) {
    const std::map<std::string, Span> spans = stream_spans(part);
    ASSERT_TRUE(spans.contains("video") && spans.contains("audio"));
    const Span picture = spans.at("video");
    const Span sound = spans.at("audio");
    const double aac_frame = compressed ? 1024.0 / 48000 : 0;
    EXPECT_GE(sound.start, picture.start - aac_frame - 0.001);
    EXPECT_LE(sound.end, picture.end + 0.032 + aac_frame + 0.001);
}

TEST_F(Cut, JoinedRecordingsAreCutOnThePreviewsTimeLine) {
    // Two recordings joined end to end, numbered A = 0 .. 149 and B = 256 .. 405
    // (25 a second, a key picture every 25): B's stamps the same as A's, from
    // before A's, and far after A's end. The preview shows B after A; a part
    // holds the pictures it shows between the points, and their sound.
    const std::pair<double, double> spans[] = {{6.5, 8.0}, {5.5, 6.5}, {8.5, 11.5}, {10.2, 11.8}, {2.0, 3.0}};
    for (const std::string clip : {"joined_same.ts", "joined_earlier.ts", "joined_jump.ts"}) {
        SCOPED_TRACE(clip);
        const std::vector<testing_media::ShownPicture> shown =
            testing_media::preview_pictures(fixture(clip), out("preview.mp4"));
        ASSERT_EQ(shown.size(), 300u);
        for (const auto& [in, out_point] : spans) {
            SCOPED_TRACE(testing::Message() << in << " .. " << out_point);
            const std::string part = out("part.mp4");
            auto cut = engine::copy_part(fixture(clip), part, in, out_point);
            ASSERT_TRUE(cut) << cut.error();
            expect_the_previews_pictures(part, shown, in, out_point);
            expect_sound_with_the_pictures(part, false);
            fs::remove(part);
        }
    }
}

TEST_F(Cut, RecordingsJoinedOneAfterAnotherAreCutAcrossEachJoin) {
    // Recordings made one after another (a key picture every 25, two
    // B-pictures, AC-3) and joined with cat, numbered A = 0 .. and B = 256 ..:
    // overlap.ts: B's first picture is shown where A's last ones are;
    // overlap_sound.ts: the same, A's sound one AC-3 frame past its picture;
    // gap.ts: 4 s each, B 6 s after A's end; starts.ts: A = 0 .. 49, B =
    // 100 .. 149, C = 200 .. 449, stamps from 20 s, 3 s (back) and 10 s (5 s
    // after B's end); joined_same.ts to its end and past it; soundless_b.ts:
    // A with sound, then B with A's stamps and none. Every part, copied or compressed, holds the preview's
    // pictures between the points at its times, and their sound.
    struct Case {
        std::string clip;
        double in, out;
    };
    const Case cases[] = {
        {"overlap.ts", 5.9, 6.3},        {"overlap.ts", 5.5, 7.2},        {"overlap.ts", 6.1, 6.6},
        {"overlap_sound.ts", 5.9, 6.3},  {"overlap_sound.ts", 5.98, 7.0}, {"overlap_sound.ts", 7.06, 7.6},
        {"overlap_sound.ts", 7.5, 9.0},  {"overlap_sound.ts", 7.9, 8.5},  {"gap.ts", 3.5, 10.5},
        {"gap.ts", 10.0, 11.0},          {"gap.ts", 10.5, 11.5},          {"starts.ts", 1.5, 2.5},
        {"starts.ts", 3.5, 9.5},         {"starts.ts", 9.2, 10.3},        {"joined_same.ts", 11.5, 13.0},
        {"joined_same.ts", 12.0, 13.0},
        {"soundless_b.ts", 7.5, 8.6},
    };
    const PartKind kinds[] = {{".mp4", false}, {".mkv", false}, {".ts", false}, {".mp4", true}};
    // The preview shows every picture of every recording.
    const std::map<std::string, size_t> pictures{{"overlap.ts", 300}, {"overlap_sound.ts", 300}, {"gap.ts", 200},
                                                 {"starts.ts", 350},  {"joined_same.ts", 300},  {"soundless_b.ts", 1000}};
    std::map<std::string, std::vector<testing_media::ShownPicture>> previews;
    for (const auto& [clip, count] : pictures) {
        previews[clip] = testing_media::preview_pictures(fixture(clip), out("preview.mp4"));
        ASSERT_EQ(previews[clip].size(), count) << clip;
    }
    for (const Case& c : cases) {
        for (const PartKind& kind : kinds) {
            SCOPED_TRACE(kind.named(c.clip, c.in, c.out));
            const std::string part = out("part" + kind.ending);
            auto cut = kind.cut(c.clip, c.in, c.out, part);
            ASSERT_TRUE(cut) << cut.error();
            expect_the_previews_pictures(part, previews[c.clip], c.in, c.out);
            expect_sound_with_the_pictures(part, kind.compress);
            fs::remove(part);
        }
    }
}

// Where the beeps of the file's first sound track begin, in seconds from its start.
std::vector<double> beep_starts(const std::string& path) {
    const std::string text = run_output("/usr/bin/ffmpeg -hide_banner -nostdin -i '" + path +
                                        "' -map 0:a:0 -af silencedetect=n=-30dB:d=0.05 -f null - 2>&1");
    std::vector<double> starts;
    const std::string key = "silence_end: ";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        starts.push_back(std::stod(text.substr(at + key.size())));
    return starts;
}

class OrdinaryCut : public testing_media::TempFolderTest,
                    public testing::WithParamInterface<testing_media::OrdinaryKind> {};

TEST_P(OrdinaryCut, PartsHoldWhatFfmpegShows) {
    // An ordinary MPEG kind of the still tests (numbered pictures, a beep at
    // the start of every second but in one). Every part, copied (and one span
    // compressed), holds the pictures ffmpeg shows from the key picture at or
    // before the in point to the out point, at their times, and beeps where
    // the clip does.
    const testing_media::OrdinaryKind& clip = GetParam();
    const std::tuple<double, double, bool> spans[] = {{0.5, 1.7, false}, {2.3, 4.6, true}, {2.9, 4.5, false},
                                                       {3.3, 4.5, false}};
    const PartKind kinds[] = {{".mp4", false}, {".ts", false}, {".mp4", true}};
    // What ffmpeg shows of the clip, which of those are key pictures, and where its beeps begin.
    const std::vector<testing_media::ShownPicture> shown = testing_media::judged_pictures(fixture(clip.clip));
    std::vector<bool> keys;
    for (char mark : run_output("/usr/bin/ffprobe -v error -select_streams v:0 -show_entries frame=key_frame "
                                "-of csv=p=0 '" + fixture(clip.clip) + "' | cut -c1"))
        if (mark == '0' || mark == '1') keys.push_back(mark == '1');
    const std::vector<double> beeps = beep_starts(fixture(clip.clip));
    ASSERT_EQ(shown.size(), clip.pictures);
    ASSERT_EQ(keys.size(), shown.size());
    ASSERT_TRUE(beeps.empty() || beeps.size() >= 7u);
    for (const auto& [in, out_point, compressed_too] : spans) {
        for (const PartKind& kind : kinds) {
            if (kind.compress && !compressed_too) continue;
            SCOPED_TRACE(kind.named(clip.clip, in, out_point));
            const std::string part = out("part" + kind.ending);
            auto cut = kind.cut(clip.clip, in, out_point, part);
            ASSERT_TRUE(cut) << cut.error();
            EXPECT_EQ(decode_errors(part), "");
            const std::vector<testing_media::ShownPicture> pictures = testing_media::judged_pictures(part);
            size_t key_before = on_show(shown, in);
            while (key_before > 0 && !keys[key_before]) --key_before;
            const size_t start = expect_shown_from(pictures, shown, key_before, out_point);
            if (pictures.empty() || beeps.empty()) continue;
            // Sound stored behind its pictures (as DVDs store it) starts with them, not before.
            const std::map<std::string, Span> kinds_of = stream_spans(part);
            ASSERT_TRUE(kinds_of.contains("video") && kinds_of.contains("audio"));
            if (!kind.compress) EXPECT_GE(kinds_of.at("audio").start, kinds_of.at("video").start - 0.035);
            // The part's first beep, placed on the clip's time line by the picture on show then.
            const std::vector<double> heard = beep_starts(part);
            ASSERT_FALSE(heard.empty());
            const size_t then = std::min(on_show(pictures, heard.front()), shown.size() - 1 - start);
            const double at = shown[start + then].time + heard.front() - pictures[then].time;
            const double nearest = *std::min_element(
                beeps.begin(), beeps.end(), [&](double a, double b) { return std::abs(a - at) < std::abs(b - at); });
            EXPECT_NEAR(at, nearest, 0.03) << "the beep at " << heard.front() << " s of the part";
            fs::remove(part);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OrdinaryCut, testing::ValuesIn(testing_media::ordinary_mpeg_kinds()),
                         testing_media::ordinary_kind_name);

TEST_F(Cut, RecordingsWithoutTheirFooterAreCutWithAndWithoutCompression) {
    // xdcam_cut.mxf: an XDCAM-like MXF (3 s in open groups of 12 with two
    // B-pictures) cut off before its footer, so its key and forward pictures
    // carry no presentation time; and the whole file on a card whose last part
    // (from the pictures at 2.8 s on, with the footer) fails reads.
    const std::string whole = fixture("xdcam.mxf");
    const int64_t bad = testing_media::first_byte_from(whole, 2.8);
    ASSERT_GT(bad, 0);
    qf_test::FailingFile failing(whole, m_dir / "card", "xdcam.mxf", uint64_t(bad));
    struct Case {
        std::string clip;
        double in, out;
        bool compress;
        std::string ending;
        std::string error;
    };
    const std::string cut_off = fixture("xdcam_cut.mxf");
    std::vector<Case> cases = {{cut_off, 0.5, 1.5, true, ".mp4", ""},
                               {cut_off, 0, 1.0, true, ".mov", ""},
                               {cut_off, 0.5, 1.5, false, ".mov", ""},
                               {cut_off, 0.5, 1.5, false, ".mxf", ""}};
    if (failing.mounted()) {
        cases.push_back({failing.path().string(), 0.5, 1.5, true, ".mp4", ""});
        cases.push_back({failing.path().string(), 2.0, 3.0, true, ".mp4", "reading the clip: Input/output error"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clip << " " << c.in << " .. " << c.out << (c.compress ? " compressed" : "")
                                        << " as " << c.ending);
        const std::string part = out("part" + c.ending);
        auto cut = engine::cut_job({.clip = c.clip, .destination = part, .in_point = c.in, .out_point = c.out,
                                    .compress = c.compress});
        if (!c.error.empty()) {
            ASSERT_FALSE(cut);
            EXPECT_EQ(cut.error(), c.error);
            EXPECT_FALSE(fs::exists(part));
            continue;
        }
        ASSERT_TRUE(cut) << cut.error();
        EXPECT_EQ(decode_errors(part), "");
        const std::vector<double> times = shown_times(part);
        // From the key picture at or before the in point (every 0.48 s) to the out point.
        EXPECT_GE(times.size(), size_t(std::lround((c.out - c.in) * 25)));
        EXPECT_LE(times.size(), size_t(std::lround((c.out - c.in) * 25)) + 16);
        for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], 0.04, 0.001) << "picture " << i;
        fs::remove(part);
    }
    if (!failing.mounted()) GTEST_SKIP() << "a file that fails reads needs FUSE: " << failing.why();
}

TEST_F(Cut, DestinationsItCannotWriteSayWhy) {
    struct Case {
        std::string clip, ending, error;
    };
    const std::string endings = " (parts are saved as .mov, .mp4, .mkv, .mxf or .ts)";
    const Case cases[] = {
        // Kinds of file this engine does not write, or writes only as files of pictures.
        {"clip.mp4", ".avi", "making the part: .avi files cannot be written" + endings},
        {"stereo_lr.wav", ".wav", "making the part: .wav files cannot be written" + endings},
        {"clip.mp4", ".unknownending", "making the part: .unknownending files cannot be written" + endings},
        {"clip.mp4", ".jpg", "making the part: .jpg files cannot be written" + endings},
        {"clip.mp4", "", "making the part: a name without an ending gives no kind of file" + endings},
        // Containers that cannot hold one of the clip's streams.
        {"camera.mxf", ".mp4", "making the part: .mp4 files cannot hold the clip's pcm_s24le sound (stream 1)"},
        {"dv.mxf", ".mp4", "making the part: .mp4 files cannot hold the clip's dvvideo picture (stream 0)"},
        {"camera.mov", ".mp4", "making the part: .mp4 files cannot hold the clip's prores picture (stream 0)"},
        {"camera.m2ts", ".mxf", "making the part: .mxf files cannot hold the clip's ac3 sound (stream 1)"},
        // Transport streams carry such streams only as data that nothing reads.
        {"dv.mxf", ".ts", "making the part: .ts files cannot hold the clip's dvvideo picture (stream 0)"},
        {"still.avi", ".ts", "making the part: .ts files cannot hold the clip's mjpeg picture (stream 0)"},
        {"levels51.mov", ".ts", "making the part: .ts files cannot hold the clip's pcm_s16le sound (stream 1)"},
        {"xdcam.mxf", ".m2ts", "making the part: .m2ts files cannot hold the clip's pcm_s24le sound (stream 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip + " as " + c.ending);
        auto cut = engine::copy_part(fixture(c.clip), out("part" + c.ending), 0, 1);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error(), c.error);
        EXPECT_TRUE(fs::is_empty(m_dir));
    }
}

// A stream of a file as Debian's ffmpeg reads it: its codec, its picture
// size and the pictures its decoder gives, or the seconds of its decoded sound.
struct ReadStream {
    std::string codec;
    bool picture = false;
    int64_t width = 0, height = 0, pictures = 0;
    double seconds = 0;
};

// The picture and sound streams of the file, in order.
std::vector<ReadStream> read_back(const std::string& path) {
    const nlohmann::json facts = nlohmann::json::parse(run_output(
        "/usr/bin/ffprobe -v error -show_entries stream=index,codec_type,codec_name,width,height -of json '" + path +
        "'"));
    std::vector<ReadStream> streams;
    for (const auto& s : facts["streams"]) {
        const std::string kind = s.value("codec_type", "");
        if (kind != "video" && kind != "audio") continue;
        const std::string index = std::to_string(s["index"].get<int>());
        ReadStream read{.codec = s.value("codec_name", ""), .picture = kind == "video"};
        if (read.picture) {
            read.width = s.value("width", 0);
            read.height = s.value("height", 0);
            const std::string counted = run_output("/usr/bin/ffprobe -v error -select_streams " + index +
                                                   " -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                                                   path + "' 2>/dev/null");
            read.pictures = counted.empty() || !std::isdigit(uint8_t(counted[0])) ? 0 : std::stoll(counted);
        } else {
            const std::string bytes = run_output("/usr/bin/ffmpeg -nostdin -v quiet -i '" + path + "' -map 0:" + index +
                                                 " -f s16le -ac 1 -ar 48000 - | wc -c");
            read.seconds = double(std::stoll(bytes)) / 2 / 48000;
        }
        streams.push_back(read);
    }
    return streams;
}

// The file holds these codecs, in order, each decoding whole: pictures of a
// size, about as many as `seconds` at 25 a second, and that much sound.
void expect_read_back(const std::string& path, const std::vector<std::string>& codecs, double seconds) {
    const std::vector<ReadStream> streams = read_back(path);
    std::vector<std::string> found;
    for (const ReadStream& s : streams) found.push_back(s.codec);
    EXPECT_EQ(found, codecs);
    for (const ReadStream& s : streams) {
        SCOPED_TRACE(s.codec);
        if (s.picture) {
            EXPECT_GT(s.width, 0);
            EXPECT_GT(s.height, 0);
            EXPECT_GE(s.pictures, std::lround(seconds * 25) - 1);
        } else {
            EXPECT_GE(s.seconds, seconds - 0.1);
        }
    }
    EXPECT_EQ(decode_errors(path), "");
}

TEST_F(Cut, TransportStreamPartsHoldWhatTheirReadersKnow) {
    // Copied .ts and .m2ts parts (FFmpeg writes the Blu-ray kind for .m2ts,
    // where fewer codecs get a stream type): each codec that the kind carries
    // comes back as Debian's ffmpeg reads it, pictures sized and decoded and
    // sound decoded; any other is refused by name.
    struct Case {
        std::string clip, ending;
        std::vector<std::string> codecs;
        std::string error;
    };
    auto refused = [](const std::string& ending, const std::string& stream) {
        return "making the part: " + ending + " files cannot hold the clip's " + stream;
    };
    const Case cases[] = {
        {"clip.mp4", ".ts", {"h264", "aac"}},
        {"clip.mp4", ".m2ts", {"h264", "aac"}},
        {"camera.m2ts", ".ts", {"h264", "ac3"}},
        {"camera.m2ts", ".m2ts", {"h264", "ac3"}},
        {"hevc_sounds.mkv", ".ts", {"hevc", "eac3", "opus"}},
        {"hevc_sounds.mkv", ".m2ts", {"hevc", "eac3", "opus"}},
        // MPEG-4 Part 2 whose header MP4 and QuickTime keep outside the stream.
        {"mpeg4_aac.mp4", ".ts", {"mpeg4", "aac"}},
        {"mpeg4_mp3.mov", ".ts", {"mpeg4", "mp3"}},
        {"ps_mpeg1.mpg", ".ts", {"mpeg1video", "mp2"}},
        {"ps_mpeg1_silent.mpg", ".m2ts", {"mpeg1video"}},
        {"hdv.m2t", ".ts", {"mpeg2video", "mp2"}},
        {"latm.ts", ".ts", {"h264", "aac_latm"}},
        {"dts.mkv", ".m2ts", {"mpeg2video", "dts"}},
        {"lpcm.m2ts", ".m2ts", {"h264", "pcm_bluray"}},
        {"mpeg4_aac.mp4", ".m2ts", {}, refused(".m2ts", "mpeg4 picture (stream 0)")},
        {"ps_mpeg1.mpg", ".m2ts", {}, refused(".m2ts", "mp2 sound (stream 1)")},
        {"latm.ts", ".m2ts", {}, refused(".m2ts", "aac_latm sound (stream 1)")},
        {"dts.mkv", ".ts", {}, refused(".ts", "dts sound (stream 1)")},
        {"lpcm.m2ts", ".ts", {}, refused(".ts", "pcm_bluray sound (stream 1)")},
        {"s302m.ts", ".ts", {}, refused(".ts", "s302m sound (stream 1)")},
        {"s302m.ts", ".m2ts", {}, refused(".m2ts", "s302m sound (stream 1)")},
        {"truehd.mkv", ".ts", {}, refused(".ts", "truehd sound (stream 1)")},
        {"truehd.mkv", ".m2ts", {}, refused(".m2ts", "truehd sound (stream 1)")},
        {"camera.mov", ".ts", {}, refused(".ts", "prores picture (stream 0)")},
        {"flac.mkv", ".ts", {}, refused(".ts", "flac sound (stream 1)")},
        {"alac.mov", ".ts", {}, refused(".ts", "alac sound (stream 1)")},
        {"dvd_lpcm.vob", ".m2ts", {}, refused(".m2ts", "pcm_dvd sound (stream 2)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip + " as " + c.ending);
        const std::string part = out("part" + c.ending);
        auto cut = engine::copy_part(fixture(c.clip), part, 0, 1);
        if (!c.error.empty()) {
            ASSERT_FALSE(cut);
            EXPECT_EQ(cut.error(), c.error);
            EXPECT_TRUE(fs::is_empty(m_dir));
            continue;
        }
        ASSERT_TRUE(cut) << cut.error();
        expect_read_back(part, c.codecs, 1.0);
        fs::remove(part);
    }
}

TEST_F(Cut, DvdsWithLpcmSoundAreCut) {
    // dvd_lpcm.vob: navigation packs, MPEG-2, and LPCM (440 Hz), AC-3 (660 Hz)
    // and MP2 (880 Hz) sound. A copied part is a DVD's own kind of file, or
    // is refused in the words of the ending the user chose; a compressed part
    // carries the first two tracks' sound, the LPCM on the left.
    const std::string clip = fixture("dvd_lpcm.vob");
    const std::string lpcm = "files cannot hold the clip's pcm_dvd sound (stream 2)";
    const std::pair<std::string, std::string> refusals[] = {
        {".mp4", "making the part: .mp4 " + lpcm},
        {".mov", "making the part: .mov " + lpcm},
        {".mkv", "making the part: .mkv " + lpcm},
        {".mxf", "making the part: .mxf " + lpcm},
        {".ts", "making the part: .ts " + lpcm},
        {".mpg", "making the part: .mpg files cannot be written (parts are saved as .mov, .mp4, .mkv, .mxf or .ts)"},
    };
    for (const auto& [ending, error] : refusals) {
        SCOPED_TRACE(ending);
        auto cut = engine::copy_part(clip, out("part" + ending), 0.5, 1.5);
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error(), error);
        EXPECT_TRUE(fs::is_empty(m_dir));
    }
    const std::string copied = out("part.vob");
    auto cut = engine::copy_part(clip, copied, 0, 1.5);
    ASSERT_TRUE(cut) << cut.error();
    expect_read_back(copied, {"mpeg2video", "pcm_dvd", "ac3", "mp2"}, 1.5);
    fs::remove(copied);
    // From the middle: the sound, which the DVD stores well behind its
    // pictures, starts with the part's first picture, not before it.
    cut = engine::copy_part(clip, copied, 0.5, 1.5);
    ASSERT_TRUE(cut) << cut.error();
    const std::map<std::string, Span> spans = stream_spans(copied);
    ASSERT_TRUE(spans.contains("video") && spans.contains("audio"));
    EXPECT_GE(spans.at("audio").start, spans.at("video").start - 0.035);
    fs::remove(copied);

    for (const std::string ending : {".mp4", ".mov"}) {
        SCOPED_TRACE(ending + " compressed");
        const std::string part = out("part" + ending);
        auto compressed =
            engine::cut_job({.clip = clip, .destination = part, .in_point = 0.5, .out_point = 1.5, .compress = true});
        ASSERT_TRUE(compressed) << compressed.error();
        expect_read_back(part, {"h264", "aac"}, 1.0);
        const testing_media::Tone left = testing_media::tone(part, 0), right = testing_media::tone(part, 1);
        EXPECT_GT(left.peak, 0.05f);
        EXPECT_NEAR(left.hz, 440, 10);
        EXPECT_GT(right.peak, 0.05f);
        EXPECT_NEAR(right.hz, 660, 10);
        EXPECT_EQ(intermediate_files(), 0u);
        fs::remove(part);
    }
}

TEST_F(Cut, ACompressedPartNamesNoContainerTheUserDidNotChoose) {
    // s302m.ts: S302M sound, which this FFmpeg cannot decode, so no container
    // takes it; the compressed part goes through one the user never chose.
    auto cut = engine::cut_job({.clip = fixture("s302m.ts"), .destination = out("part.mp4"), .in_point = 0,
                                .out_point = 1, .compress = true});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "making the part: the clip's s302m sound (stream 1) cannot be compressed");
    EXPECT_TRUE(fs::is_empty(m_dir));
    EXPECT_EQ(intermediate_files(), 0u);
}

TEST_F(Cut, AFullTemporaryFolderIsNamed) {
    // The intermediate of a compressed part goes to $TMPDIR: here a 2 MB
    // memory file system that the clip's six fill.
    const fs::path small = m_dir / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "a small file system needs mounting rights: " << std::strerror(errno);
    const char* before = std::getenv("TMPDIR");
    const std::string kept = before ? before : "";
    ::setenv("TMPDIR", small.c_str(), 1);
    auto cut = engine::cut_job({.clip = fixture("camera.mov"), .destination = out("part.mp4"), .in_point = 0,
                                .out_point = 10, .compress = true});
    if (before) ::setenv("TMPDIR", kept.c_str(), 1);
    else ::unsetenv("TMPDIR");
    const bool empty = fs::is_empty(small);
    ::umount2(small.c_str(), MNT_DETACH);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "writing the part: No space left on device (in the temporary folder " + small.string() + ")");
    EXPECT_TRUE(empty);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(m_dir), {}), std::vector<fs::path>{small});
}

TEST_F(Cut, DestinationsOfEveryContainerTheEngineWrites) {
    struct Case {
        std::string clip, ending;
        std::vector<std::string> codecs;
    };
    const Case cases[] = {
        {"camera.mxf", ".mxf", {"mpeg2video", "pcm_s24le", "pcm_s24le"}},
        {"dv.mxf", ".mxf", {"dvvideo", "pcm_s16le"}},
        {"numbered.m2ts", ".m2ts", {"h264", "ac3"}},
        {"clip.mp4", ".m2ts", {"h264", "aac"}},
        {"hdv.m2t", ".mov", {"mpeg2video", "mp2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip + " as " + c.ending);
        const std::string part = out("part" + c.ending);
        auto cut = engine::copy_part(fixture(c.clip), part, 0.2, 0.9);
        ASSERT_TRUE(cut) << cut.error();
        nlohmann::json facts = probe(part);
        std::vector<std::string> codecs;
        for (const auto& s : facts["streams"]) {
            if (s["codec_type"] == "video" || s["codec_type"] == "audio") codecs.push_back(s["codec_name"]);
        }
        EXPECT_EQ(codecs, c.codecs);
        EXPECT_GT(decodable_pictures(part), 0);
        fs::remove(part);
    }
}

TEST_F(Cut, AFailedPartLeavesNothingAndKeepsWhatWasThere) {
    // MXF takes no AAC sound: the part fails, and no file of it stays behind.
    auto failed = engine::copy_part(fixture("clip.mp4"), out("part.mxf"), 0, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("making the part: ", 0), 0u) << failed.error();
    EXPECT_TRUE(fs::is_empty(m_dir));

    // A file the user chose to replace stays as it was when the part fails.
    { std::ofstream(out("kept.mxf")) << "the user's own"; }
    ASSERT_FALSE(engine::copy_part(fixture("clip.mp4"), out("kept.mxf"), 0, 1));
    EXPECT_EQ(fs::file_size(out("kept.mxf")), 14u);
    EXPECT_EQ(fs::directory_iterator(m_dir)->path(), out("kept.mxf"));
    ASSERT_FALSE(engine::cut_job({.clip = fixture("clip.mp4"), .destination = out("kept.mxf"), .in_point = 3,
                                  .out_point = 1, .compress = true}));
    EXPECT_EQ(fs::file_size(out("kept.mxf")), 14u);
}

TEST_F(Cut, CompressedPartsTouchNoOtherFile) {
    // The user's own "B.part.mp4" beside the chosen "B.mp4", and a clip named
    // "C.part.mp4" saved as "C.mp4": neither is written, moved or removed.
    fs::copy_file(fixture("numbered.mp4"), out("B.part.mp4"));
    fs::copy_file(fixture("numbered.mp4"), out("C.part.mp4"));
    for (const std::string name : {"B", "C"}) {
        SCOPED_TRACE(name);
        const std::string clip = name == "B" ? fixture("numbered.mp4") : out("C.part.mp4");
        auto cut = engine::cut_job({.clip = clip, .destination = out(name + ".mp4"), .in_point = 2, .out_point = 3,
                                    .compress = true});
        ASSERT_TRUE(cut) << cut.error();
        EXPECT_EQ(fs::file_size(out(name + ".part.mp4")), fs::file_size(fixture("numbered.mp4")));
        EXPECT_EQ(first_picture(out(name + ".mp4")), 50);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"B.mp4", "B.part.mp4", "C.mp4", "C.part.mp4"}));
    EXPECT_EQ(intermediate_files(), 0u);
}

TEST_F(Cut, TwoCompressedPartsAtOnceKeepTheirOwnPictures) {
    struct Want {
        double in;
        int first;
    };
    const Want wants[] = {{1.0, 25}, {6.0, 150}, {3.0, 75}};
    std::vector<std::future<common::Result<void>>> running;
    for (size_t i = 0; i < std::size(wants); ++i) {
        running.push_back(std::async(std::launch::async, [this, i, in = wants[i].in] {
            return engine::cut_job({.clip = fixture("numbered.mp4"), .destination = out(std::to_string(i) + ".mp4"),
                                    .in_point = in, .out_point = in + 2, .compress = true});
        }));
    }
    for (size_t i = 0; i < std::size(wants); ++i) {
        SCOPED_TRACE(i);
        auto cut = running[i].get();
        ASSERT_TRUE(cut) << cut.error();
        const std::string part = out(std::to_string(i) + ".mp4");
        EXPECT_EQ(first_picture(part), wants[i].first);
        EXPECT_EQ(decodable_pictures(part), 51);
    }
    EXPECT_EQ(intermediate_files(), 0u);
}

TEST_F(Cut, KeepsEveryPictureAndSoundStreamAndTheContainerMetadata) {
    const std::string part = out("part.mov");
    auto cut = engine::cut_job({.clip = fixture("camera.mxf"), .destination = part, .in_point = 1, .out_point = 3});
    ASSERT_TRUE(cut) << cut.error();
    nlohmann::json facts = probe(part);
    std::vector<std::string> codecs;
    for (const auto& s : facts["streams"]) {
        if (s["codec_type"] == "video" || s["codec_type"] == "audio") codecs.push_back(s["codec_name"]);
    }
    EXPECT_EQ(codecs, (std::vector<std::string>{"mpeg2video", "pcm_s24le", "pcm_s24le"}));
    EXPECT_EQ(facts["format"]["tags"]["major_brand"], "qt  ");  // QuickTime, by the ending
    std::string timecode;  // kept on the part's timecode track
    for (const auto& s : facts["streams"]) {
        if (s.contains("tags") && s["tags"].contains("timecode")) timecode = s["tags"]["timecode"];
    }
    EXPECT_EQ(timecode, "01:00:00:00");
}

TEST_F(Cut, CompressedPartsAreMp4WhateverTheEnding) {
    const std::string part = out("part.mov");
    engine::CutRequest request{.clip = fixture("camera.mxf"), .destination = part, .in_point = 1, .out_point = 3,
                               .compress = true};
    auto cut = engine::cut_job(request);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(intermediate_files(), 0u);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(m_dir), {}), std::vector<fs::path>{part});
    nlohmann::json facts = probe(part);
    std::vector<std::string> codecs;
    for (const auto& s : facts["streams"]) {
        if (s["codec_type"] == "video" || s["codec_type"] == "audio") codecs.push_back(s["codec_name"]);
    }
    EXPECT_EQ(codecs, (std::vector<std::string>{"h264", "aac"}));
    EXPECT_EQ(facts["format"]["tags"]["major_brand"], "isom");

    // A failed cut leaves no intermediate file behind either.
    request.in_point = 5;
    request.out_point = 1;
    auto refused = engine::cut_job(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The out point has to come after the in point.");
    EXPECT_EQ(intermediate_files(), 0u);
}

TEST_F(Cut, PartsWithOnlySoundAreCopiedButNotCompressed) {
    // Sound alone (three joined recordings' sound; AAC with cover art): a
    // compressed part says what cannot be done and leaves nothing; the copy works.
    for (const std::string clip : {"threejoined_sound.ts", "cover_only.m4a"}) {
        SCOPED_TRACE(clip);
        auto compressed = engine::cut_job({.clip = fixture(clip), .destination = out("part.mp4"), .in_point = 0.2,
                                           .out_point = 0.8, .compress = true});
        ASSERT_FALSE(compressed);
        EXPECT_EQ(compressed.error(), "A part with only sound can't be compressed: save it without compression.");
        EXPECT_TRUE(fs::is_empty(m_dir));
        EXPECT_EQ(intermediate_files(), 0u);
        auto copied = engine::cut_job({.clip = fixture(clip), .destination = out("part.mkv"), .in_point = 0.2,
                                       .out_point = 0.8});
        ASSERT_TRUE(copied) << copied.error();
        fs::remove(out("part.mkv"));
    }
}

TEST_F(Cut, LeftoversOfEndedPartsGoWithTheNextPartThere) {
    // What ended jobs recorded beside a chosen file goes with the next part
    // saved there; files of the same kind of names stay.
    const std::set<std::string> theirs{"A.part.mov", "A.part.mp4", "B.0123456789abcdef.part.mov",
                                       "A.0123456789abcdef.part.mov", "C.0123456789abcdef.part.mp4"};
    for (const std::string& name : theirs) std::ofstream(out(name)) << "theirs";
    common::Maker ended = common::this_process();
    ++ended.start;  // this number's earlier process
    for (const char* name : {"A.1111111111111111.part.mov", "C.2222222222222222.part.mp4"}) {
        std::ofstream(out(name)) << "an ended job's";
        auto record = common::MadeRecord::write(platform::made_records_folder(), out(name), -1, ended);
        ASSERT_TRUE(record) << record.error();
        record->leave();
    }
    auto copied = engine::copy_part(fixture("clip.mp4"), out("A.mov"), 0, 1);
    ASSERT_TRUE(copied) << copied.error();
    auto compressed = engine::cut_job({.clip = fixture("clip.mp4"), .destination = out("C.mp4"), .in_point = 0,
                                       .out_point = 1, .compress = true});
    ASSERT_TRUE(compressed) << compressed.error();
    engine::remove_job_leftovers();  // the sweep the jobs asked for, on its own thread
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir)) names.insert(entry.path().filename().string());
    std::set<std::string> wanted = theirs;
    wanted.insert({"A.mov", "C.mp4"});
    EXPECT_EQ(names, wanted);
}

}  // namespace
