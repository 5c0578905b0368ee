/*
 * Tests the waveform-peak helpers, from the smallest pieces up to whole files. peak_count sets how
 * many buckets a drawing gets. peaks_plan picks which channels or tracks to draw, each decoded at
 * 4000 Hz. bucket_peaks reduces samples to one peak per bucket, and peaks_json prints the lists as
 * text. qf_peaks ties these together on fixture files, and its error texts are checked for
 * missing, unreadable and soundless inputs.
 */
#include "engine/peaks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "media_fixture.h"

namespace {

using testing_media::fixture;

// The expected counts hold values between 64 and 8192 and pass 500 through unchanged; with no
// value given, the default is 1200.
TEST(Peaks, CountAndPlan) {
    EXPECT_EQ(engine::peak_count(std::nullopt), 1200u);
    EXPECT_EQ(engine::peak_count(10), 64u);
    EXPECT_EQ(engine::peak_count(100000), 8192u);
    EXPECT_EQ(engine::peak_count(500), 500u);

    struct Case {
        std::vector<uint32_t> tracks;
        std::vector<std::pair<int, uint64_t>> plan;  // (channel or -1, track)
    };
    // One track with several channels is drawn channel by channel, up to eight (twelve gives 0-7).
    // A single mono track, or several tracks, are drawn one whole track each, also up to eight.
    const Case cases[] = {
        {{4}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
        {{2}, {{0, 0}, {1, 0}}},
        {{1}, {{-1, 0}}},
        {{12}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}}},
        {{1, 1, 1, 1}, {{-1, 0}, {-1, 1}, {-1, 2}, {-1, 3}}},
        {{2, 2}, {{-1, 0}, {-1, 1}}},
        {std::vector<uint32_t>(10, 1), {{-1, 0}, {-1, 1}, {-1, 2}, {-1, 3}, {-1, 4}, {-1, 5}, {-1, 6}, {-1, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tracks.size() << " tracks, first " << c.tracks[0]);
        std::vector<std::pair<int, uint64_t>> plan;
        for (const engine::SoundOptions& o : engine::peaks_plan(c.tracks)) {
            EXPECT_EQ(o.rate, 4000u);
            // A plan entry with no channel stands for the whole track and is recorded here as -1.
            plan.emplace_back(o.channel ? int(*o.channel) : -1, o.track);
        }
        EXPECT_EQ(plan, c.plan);
    }
}

TEST(Peaks, BucketRule) {
    // 100 samples over 1200 buckets: each bucket one sample, each repeated 12 times.
    std::vector<float> hundred(100);
    for (size_t i = 0; i < hundred.size(); ++i) hundred[i] = float(i) / 100.0f;
    std::vector<float> peaks = engine::bucket_peaks(hundred, 1200);
    ASSERT_EQ(peaks.size(), 1200u);
    // With fewer samples than buckets, each bucket repeats one sample: bucket 600 maps to
    // 600*100/1200 = 50, so it holds hundred[50] = 0.5.
    for (size_t f = 0; f < peaks.size(); ++f) EXPECT_EQ(peaks[f], hundred[f * 100 / 1200]);

    // t x k samples: buckets of k; NaN ignored; beyond 1 (and infinity) held at 1.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Eight samples into four buckets of two: {0.1,0.3} gives 0.3, {NaN,0.2} gives 0.2, {1.5,0}
    // clips to 1.0, and {inf,0.5} clips to 1.0.
    EXPECT_EQ(engine::bucket_peaks(std::vector<float>{0.1f, 0.3f, nan, 0.2f, 1.5f, 0.0f, inf, 0.5f}, 4),
              (std::vector<float>{0.3f, 0.2f, 1.0f, 1.0f}));
    // An empty input still yields the full bucket count, all zero.
    EXPECT_EQ(engine::bucket_peaks({}, 64), std::vector<float>(64, 0.0f));
}

TEST(Peaks, JsonIsByteExact) {
    // Floats are printed in the shortest form that reads back to the same value, hence 0.33333334
    // and 1e-07.
    EXPECT_EQ(engine::peaks_json({{0.0f, 1.0f, 0.5f, 0.1f, 0.33333334f, 1e-7f}, {0.75f}}),
              "[[0,1,0.5,0.1,0.33333334,1e-07],[0.75]]");
    EXPECT_EQ(engine::peaks_json({}), "[]");
}

TEST(Peaks, RealFiles) {
    struct Case {
        std::string file;
        std::vector<float> levels;  // expected peak of each channel
    };
    const Case cases[] = {
        {"stereo_lr.wav", {0.25f, 0.75f}},
        {"levels51.mov", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}},
        {"twostereo.mp4", {0.2f * 1.4142f, 1.0f}},  // mixed down; the loud one clips at 1
        {"camera.mxf", {0.125f, 0.125f}},           // two mono sines at 1/8
        {"tenmono.mov", std::vector<float>(8, 0.125f)},
        {"twelve.wav", std::vector<float>(8, 0.125f)},  // twelve channels, the first eight drawn
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The 10 sets the bucket count through peak_count, so each list must hold 64 values;
        // levels are compared within 0.03.
        auto text = engine::qf_peaks(fixture(c.file), 10);
        ASSERT_TRUE(text) << text.error();
        nlohmann::json reply = nlohmann::json::parse(*text);
        ASSERT_EQ(reply.size(), c.levels.size());
        for (size_t i = 0; i < c.levels.size(); ++i) {
            ASSERT_EQ(reply[i].size(), 64u);
            double top = 0;
            for (double v : reply[i]) {
                EXPECT_TRUE(v >= 0.0 && v <= 1.0);
                top = std::max(top, v);
            }
            EXPECT_NEAR(top, c.levels[i], 0.03) << "channel " << i;
        }
    }
}

TEST(Peaks, DamagedSoundIsDrawnAllTheSame) {
    // The damaged file still yields both channels, at the default count of 1200.
    auto text = engine::qf_peaks(fixture("fuzzed.m2ts"), std::nullopt);
    ASSERT_TRUE(text) << text.error();
    nlohmann::json reply = nlohmann::json::parse(*text);
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[1].size(), 1200u);
}

TEST(Peaks, Failures) {
    struct Case {
        std::string path;
        std::string error;
    };
    // A folder and a missing file share one message; a file that is not media gets its path
    // followed by FFmpeg's text.
    const Case cases[] = {
        {fixture("numbered.mp4"), "this file has no sound"},
        {QF_FIXTURE_DIR, "that clip isn't where it was"},
        {fixture("missing.mp4"), "that clip isn't where it was"},
        {std::string(QF_SOURCE_DIR) + "/CMakeLists.txt",
         std::string(QF_SOURCE_DIR) + "/CMakeLists.txt: Invalid data found when processing input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = engine::qf_peaks(c.path, std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

}  // namespace
