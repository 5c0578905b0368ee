/*
 * Tests make_preview_file on fixture clips by probing the resulting MP4 with ffprobe. The tests
 * check picture size and codecs, timecode, the progress callback, the stop flag, refusals, how
 * sound tracks are mixed, where each track starts and how long it lasts, and colours. Each test
 * writes into the fixture's temporary folder m_dir through out(). files_beside and probe support
 * the checks: the first finds leftovers next to an output, and the second reads the output's
 * facts. stream_facts and packets_span give per-stream timing, both for outputs and for sources
 * whose lengths are only known from their packets.
 */
#include "engine/preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/sound.h"
#include "media_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_media::fixture;
using testing_media::run_output;
using testing_media::Tone;
using testing_media::tone;

// Fixture over a temporary folder that adds a way to spot stray files written next to an output.
class Preview : public testing_media::TempFolderTest {
protected:
    // The files of the output's folder whose names start like its own.
    std::vector<fs::path> files_beside(const std::string& output) const {
        std::vector<fs::path> found;
        const std::string stem = fs::path(output).stem().string();
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            // Matches by prefix on the stem, so any side file named after the output is caught as
            // well as the output itself.
            if (entry.path().filename().string().starts_with(stem)) found.push_back(entry.path());
        }
        return found;
    }
};

// Returns ffprobe's JSON with each stream's type, codec, size, channels and timecode tag, plus the
// container's duration and major brand.
nlohmann::json probe(const std::string& path) {
    return nlohmann::json::parse(run_output(
        "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,channels:stream_tags=timecode "
        "-show_entries format=duration:format_tags=major_brand -of json '" + path + "'"));
}

TEST_F(Preview, MakesSmallMp4FilesOfRealClips) {
    struct Case {
        std::string file;
        uint32_t width, height;
        bool sound;
        std::string timecode;
    };
    const Case cases[] = {
        {"clip.mp4", 640, 360, true, ""},
        {"anamorphic.mp4", 960, 540, false, ""},   // widened by its 4:3 pixels, then capped
        {"portrait.mp4", 960, 1706, false, ""},
        {"camera.mxf", 640, 360, true, "01:00:00:00"},  // two mono tracks, timecode of the container
        {"camera.mov", 640, 360, true, "10:00:00:00"},  // timecode of its tmcd track
        {"numbered.m2ts", 640, 360, true, ""},
        {"hdv.m2t", 960, 540, true, ""},   // 1440x1080 with 4:3 pixels
        {"dv.mxf", 768, 576, true, "00:00:00:00"},  // 720x576 with 16:15 pixels; MXF always has a timecode
        {"raw.dv", 768, 576, true, "00:00:00:00"},  // DV without a container; its frames carry a timecode
        {"still.avi", 320, 240, true, ""},          // Motion JPEG and PCM in AVI
        {"dvd.mpg", 720, 576, true, ""},            // MPEG-2 program stream
    };
    // Never set, so each case runs to completion.
    const std::atomic<bool> stop(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string output = out(c.file + ".mp4");
        std::vector<double> calls;
        auto info = engine::make_preview_file(fixture(c.file), output, engine::quick_preview_spec(),
                                              [&](double p) { calls.push_back(p); }, stop);
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->output, output);
        EXPECT_EQ(info->encoder, "libopenh264");
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
        EXPECT_EQ(info->kbps, 1500u);
        EXPECT_EQ(info->bytes, fs::file_size(output));
        EXPECT_FALSE(info->gpu_path);
        // After success, only the named output remains in the folder; no side file is left behind.
        EXPECT_EQ(files_beside(output), std::vector<fs::path>{output});
        ASSERT_FALSE(calls.empty());
        // The last progress report is exactly 1.0, and every report stays within 0 to 1.
        EXPECT_EQ(calls.back(), 1.0);
        for (double p : calls) EXPECT_TRUE(p >= 0 && p <= 1) << p;

        nlohmann::json facts = probe(output);
        std::string timecode;
        int pictures = 0, sounds = 0;
        for (const auto& s : facts["streams"]) {
            if (s["codec_type"] == "video") {
                ++pictures;
                EXPECT_EQ(s["codec_name"], "h264");
                EXPECT_EQ(s["width"], c.width);
                EXPECT_EQ(s["height"], c.height);
            } else if (s["codec_type"] == "audio") {
                ++sounds;
                EXPECT_EQ(s["codec_name"], "aac");
                EXPECT_EQ(s["channels"], 2);
            }
            // Takes the timecode tag from whichever stream carries it; if several do, the last one
            // read wins.
            if (s.contains("tags") && s["tags"].contains("timecode")) timecode = s["tags"]["timecode"];
        }
        EXPECT_EQ(pictures, 1);
        EXPECT_EQ(sounds, c.sound ? 1 : 0);
        EXPECT_EQ(timecode, c.timecode);
        EXPECT_EQ(facts["format"]["tags"]["major_brand"], "isom");
        // The container's duration must agree with the reported duration within 0.15 s.
        EXPECT_NEAR(std::stod(facts["format"]["duration"].get<std::string>()), info->duration, 0.15);
    }
}

TEST_F(Preview, KeyPicturesComeEveryTwoSeconds) {
    const std::atomic<bool> stop(false);
    const std::string output = out("keys.mp4");
    auto info = engine::make_preview_file(fixture("clip.mp4"), output, engine::quick_preview_spec(), nullptr, stop);
    ASSERT_TRUE(info) << info.error();
    std::string flags = run_output("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '" +
                                   output + "'");
    std::vector<size_t> keys;
    size_t index = 0;
    // Walks ffprobe's output one line per packet; index counts lines, and a line starting with K
    // marks a key picture.
    for (size_t at = 0; at < flags.size(); ++index) {
        size_t end = flags.find('\n', at);
        if (end == std::string::npos) end = flags.size();
        if (flags.compare(at, 1, "K") == 0) keys.push_back(index);
        at = end + 1;
    }
    // 100 packets at 25 pictures a second is 4 s of picture, so key pictures at 0 and 50 are 2 s
    // apart.
    EXPECT_EQ(index, 100u);
    EXPECT_EQ(keys, (std::vector<size_t>{0, 50}));  // 25 pictures a second
}

TEST_F(Preview, MixesSoundTracksIntoTheTwoSides) {
    // twolevels.mov: mono tracks of 440 Hz and 660 Hz. AAC's joint stereo moves
    // levels when the sides differ, so each side is told by its pitch.
    struct Case {
        std::string name, file;
        std::vector<uint64_t> left, right;
        double left_hz, right_hz;  // 0 = silence
    };
    const Case cases[] = {
        {"defaults: first and second track", "twolevels.mov", {}, {}, 440, 660},
        {"one track feeds both sides", "clip.mp4", {}, {}, 440, 440},
        {"chosen tracks", "twolevels.mov", {1}, {0, 0}, 660, 440},
        {"a missing track is silence", "twolevels.mov", {7}, {}, 0, 660},
    };
    const std::atomic<bool> stop(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine::PreviewSpec spec = engine::quick_preview_spec();
        // Lists of source track indices feed each side; empty lists take the defaults shown in the
        // first two cases.
        spec.left = c.left;
        spec.right = c.right;
        const std::string output = out("mix.mp4");
        auto info = engine::make_preview_file(fixture(c.file), output, spec, nullptr, stop);
        ASSERT_TRUE(info) << info.error();
        for (uint32_t side : {0u, 1u}) {
            SCOPED_TRACE(side == 0 ? "left" : "right");
            const double hz = side == 0 ? c.left_hz : c.right_hz;
            // Measures the peak level and dominant pitch of one channel of the output's sound.
            Tone t = tone(output, side);
            // A 0 Hz expectation means silence, judged by a peak under 0.01; otherwise the pitch
            // must lie within 10 Hz.
            if (hz == 0) {
                EXPECT_LT(t.peak, 0.01f);
            } else {
                EXPECT_GT(t.peak, 0.05f);
                EXPECT_NEAR(t.hz, hz, 10);
            }
        }
    }
}

TEST_F(Preview, RefusalsAndStops) {
    const std::atomic<bool> running(false);
    auto cover = engine::make_preview_file(fixture("cover_only.m4a"), out("cover.mp4"), engine::quick_preview_spec(),
                                           nullptr, running);
    ASSERT_FALSE(cover);
    EXPECT_EQ(cover.error(), "this file has no picture to preview");

    auto missing = engine::make_preview_file(fixture("missing.mov"), out("missing.mp4"),
                                             engine::quick_preview_spec(), nullptr, running);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), fixture("missing.mov") + ": No such file or directory");

    // The flag is already set before the call, so the job stops at once and the folder must stay
    // empty.
    const std::atomic<bool> stopped(true);
    const std::string output = out("stopped.mp4");
    auto stop = engine::make_preview_file(fixture("clip.mp4"), output, engine::quick_preview_spec(), nullptr,
                                          stopped);
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error(), "stopped");
    EXPECT_TRUE(fs::is_empty(m_dir));
}

// A directory sitting at the output path blocks the final naming. The error has to name the cause
// and the place where the finished file was kept.
TEST_F(Preview, AFinishedFileThatCannotBeNamedStays) {
    // A folder of the output's name takes the place, for either way of naming.
    for (auto how : {engine::JobFile::Publish::replace, engine::JobFile::Publish::no_replace}) {
        SCOPED_TRACE(int(how));
        // Clears the folder so a file from the previous way of naming does not show up in
        // files_beside.
        fs::remove_all(m_dir);
        const std::string output = out("taken.mp4");
        // create_directories also recreates m_dir, which the loop just removed.
        fs::create_directories(fs::path(output) / "theirs");
        const std::atomic<bool> running(false);
        auto made = engine::make_preview_file(fixture("clip.mp4"), output, engine::quick_preview_spec(), nullptr,
                                              running, how);
        ASSERT_FALSE(made);
        std::vector<fs::path> beside = files_beside(output);
        std::erase(beside, fs::path(output));
        ASSERT_EQ(beside.size(), 1u);
        // With replace, naming onto a directory fails with os error 21; with no_replace, the
        // existing name gives os error 17.
        const std::string cause = how == engine::JobFile::Publish::replace ? "Is a directory (os error 21)"
                                                                           : "File exists (os error 17)";
        EXPECT_EQ(made.error(), "naming " + output + ": " + cause + ". The finished file stays at " +
                                    beside[0].string() + ".");
        // The kept file is a whole preview, with both a picture stream and a sound stream.
        EXPECT_EQ(probe(beside[0].string())["streams"].size(), 2u);
    }
}

TEST_F(Preview, StopInTheMiddleAndProgressFromTheClipsStart) {
    // long.m2ts: two minutes whose time stamps start at 61.4 s; stopped at its first progress.
    std::atomic<bool> stop(false);
    std::vector<double> calls;
    auto made = engine::make_preview_file(fixture("long.m2ts"), out("long.mp4"), engine::quick_preview_spec(),
                                          [&](double p) {
                                              calls.push_back(p);
                                              // Setting the flag from the first progress report
                                              // makes the job stop right after that single call.
                                              stop.store(true);
                                          },
                                          stop);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "stopped");
    ASSERT_EQ(calls.size(), 1u);
    // The first report stays small because progress is reckoned from the clip's first stamp, not
    // from time zero.
    EXPECT_LT(calls[0], 0.4);
    // A job stopped midway leaves nothing in the folder.
    EXPECT_TRUE(fs::is_empty(m_dir));
}

struct StreamFacts {
    double start = 0, duration = 0;
    int64_t pictures = 0;
};

// Start, duration and packet count of the first stream of a kind ("v" or "a").
StreamFacts stream_facts(const std::string& path, const std::string& kind) {
    nlohmann::json facts = nlohmann::json::parse(run_output(
        "ffprobe -v error -count_packets -select_streams " + kind + ":0 -show_entries "
        "stream=start_time,duration,nb_read_packets -of json '" + path + "'"));
    StreamFacts f;
    if (facts["streams"].empty()) return f;
    const auto& s = facts["streams"][0];
    // Fields that ffprobe leaves out read as 0, and a file with no stream of that kind gives all
    // zeros.
    f.start = std::stod(s.value("start_time", "0"));
    f.duration = std::stod(s.value("duration", "0"));
    f.pictures = std::stoll(s.value("nb_read_packets", "0"));
    return f;
}

// Seconds from the first packet's time to the end of the last one, over the
// packets of a file's first stream of a kind ("v" or "a").
double packets_span(const std::string& path, const std::string& kind) {
    const nlohmann::json probed = nlohmann::json::parse(run_output(
        "ffprobe -v error -select_streams " + kind + ":0 -show_entries packet=pts_time,dts_time,duration_time "
        "-of json '" + path + "'"));
    double first = INFINITY, last = -INFINITY;
    for (const auto& packet : probed["packets"]) {
        // Uses the packet's presentation time when present, otherwise its decode time; packets
        // with neither are skipped.
        const std::string at = packet.value("pts_time", packet.value("dts_time", ""));
        if (at.empty()) continue;
        first = std::min(first, std::stod(at));
        last = std::max(last, std::stod(at) + std::stod(packet.value("duration_time", "0")));
    }
    // With no timed packets this is negative infinity minus infinity, which is negative infinity.
    return last - first;
}

TEST_F(Preview, TracksKeepTheirPlaceAndLength) {
    struct Case {
        std::string file;
        double picture_start, picture_seconds, sound_start, sound_seconds;
    };
    // xdcam_cut.mxf is a byte cut: it holds as much as its whole packets span.
    const double cut_pictures = packets_span(fixture("xdcam_cut.mxf"), "v");
    const double cut_sound = packets_span(fixture("xdcam_cut.mxf"), "a");
    ASSERT_GT(cut_pictures, 1.0);
    const Case cases[] = {
        {"late.mp4", 2.0, 2.0, 0.0, 4.0},        // the picture begins 2 s after the sound
        {"shorttrack.mov", 0.0, 2.0, 0.0, 2.0},  // the second sound track lasts 0.1 s
        {"joined.ts", 0.0, 4.0, 0.0, 4.0},       // time stamps jump back at the join
        {"xdcam_cut.mxf", 0.0, cut_pictures, 0.0, cut_sound},  // no index: pictures lack presentation times
        {"fuzzed.m2ts", 0.0, 10.0, 0.0, 10.0},   // damaged picture and sound packets
    };
    const std::atomic<bool> stop(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string output = out(c.file + ".mp4");
        auto info = engine::make_preview_file(fixture(c.file), output, engine::quick_preview_spec(), nullptr, stop);
        ASSERT_TRUE(info) << info.error();
        StreamFacts picture = stream_facts(output, "v");
        StreamFacts sound = stream_facts(output, "a");
        // Starts must match within 0.05 s and lengths within 0.15 s, for picture and sound alike.
        EXPECT_NEAR(picture.start, c.picture_start, 0.05);
        EXPECT_NEAR(picture.duration, c.picture_seconds, 0.15);
        EXPECT_NEAR(sound.start, c.sound_start, 0.05);
        EXPECT_NEAR(sound.duration, c.sound_seconds, 0.15);
    }
}

TEST_F(Preview, JoinedRecordingsKeepPictureAndSoundTogether) {
    // beepflash.ts: two recordings joined end to end, the first one's sound 1 s
    // shorter than its picture; the second flashes and beeps together 1 s in.
    const std::atomic<bool> stop(false);
    const std::string output = out("joined.mp4");
    auto info = engine::make_preview_file(fixture("beepflash.ts"), output, engine::quick_preview_spec(), nullptr, stop);
    ASSERT_TRUE(info) << info.error();
    const testing_media::FlashAndBeep seen = testing_media::flash_and_beep(output);
    // In the joined file the flash lands at 4.0 s, and the beep must come within 30 ms of it, so
    // the first recording's shorter sound has not shifted the second.
    EXPECT_NEAR(seen.flash, 4.0, 0.05);
    EXPECT_NEAR(seen.beep, seen.flash, 0.03);
}

TEST_F(Preview, ColoursComeOutAsTheClipShowsThem) {
    // sdbars.mxf: untagged standard-definition DV, which players read in BT.601;
    // bars601.mp4: HD tagged BT.601; bars709.mp4: HD tagged BT.709.
    const std::pair<std::string, int> clips[] = {{"sdbars.mxf", 3}, {"bars601.mp4", 3}, {"bars709.mp4", 4}};
    const std::atomic<bool> stop(false);
    for (const auto& [clip, bars] : clips) {
        SCOPED_TRACE(clip);
        const std::string output = out(clip + ".mp4");
        auto info = engine::make_preview_file(fixture(clip), output, engine::quick_preview_spec(), nullptr, stop);
        ASSERT_TRUE(info) << info.error();
        const auto want = testing_media::bar_colours(fixture(clip), bars);
        const auto got = testing_media::bar_colours(output, bars);
        ASSERT_EQ(got.size(), size_t(bars));
        ASSERT_EQ(want.size(), size_t(bars));
        for (size_t bar = 0; bar < want.size(); ++bar) {
            // Each of the three components of each bar must stay within 3 of the source's value.
            for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(got[bar][k], want[bar][k], 3) << "bar " << bar << " component " << k;
        }
    }
}

TEST_F(Preview, WithoutADurationOnlyTheClosingProgressIsSent) {
    const std::atomic<bool> stop(false);
    std::vector<double> calls;
    auto info = engine::make_preview_file(fixture("nodur_video.mov"), out("nodur.mp4"), engine::quick_preview_spec(),
                                          [&](double p) { calls.push_back(p); }, stop);
    ASSERT_TRUE(info) << info.error();
    // With no known duration, the reported duration and realtime speed are both 0, and progress is
    // sent only once, as 1.0.
    EXPECT_EQ(info->duration, 0.0);
    EXPECT_EQ(info->x_realtime, 0.0);
    EXPECT_EQ(calls, std::vector<double>{1.0});
    EXPECT_EQ(info->width, 160u);
}

}  // namespace
