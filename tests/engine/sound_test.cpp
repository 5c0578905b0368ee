#include "engine/sound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "media_fixture.h"

namespace {

using testing_media::fixture;

struct Decoded {
    common::Result<double> result = 0.0;
    std::vector<float> samples;
    std::vector<double> progress;
    size_t calls = 0;
    size_t last_calls = 0;
    size_t samples_in_last = 0;
};

Decoded decode(const std::string& name, engine::SoundOptions options, bool stop_first = false,
               size_t stop_after_calls = 0, std::chrono::milliseconds pause = {}) {
    Decoded d;
    std::atomic<bool> stop{stop_first};
    d.result = engine::decode_sound_track(
        fixture(name), options, stop, [&](double p) { d.progress.push_back(p); },
        [&](std::vector<float>& samples, bool last) -> common::Result<void> {
            ++d.calls;
            if (last) {
                ++d.last_calls;
                d.samples_in_last = samples.size();
            }
            d.samples.insert(d.samples.end(), samples.begin(), samples.end());
            samples.clear();
            if (stop_after_calls && d.calls == stop_after_calls) stop = true;
            if (pause.count()) std::this_thread::sleep_for(pause);
            return {};
        });
    return d;
}

float peak(const std::vector<float>& samples) {
    float p = 0;
    for (float s : samples) p = std::max(p, std::fabs(s));
    return p;
}

TEST(SoundTrack, ChannelsAndMixesAtTheChosenRate) {
    struct Case {
        std::string file;
        std::optional<uint32_t> channel;
        uint64_t track;
        float level;
    };
    const Case cases[] = {
        {"stereo_lr.wav", 0, 0, 0.25f},  // packed 16-bit: every second sample
        {"stereo_lr.wav", 1, 0, 0.75f},
        {"stereo_lr.wav", std::nullopt, 0, 0.7071f},  // FFmpeg's mix-down: each side at -3 dB
        {"levels51.mov", 0, 0, 0.1f},
        {"levels51.mov", 3, 0, 0.4f},
        {"levels51.mov", 5, 0, 0.6f},
        {"twostereo.mp4", 1, 0, 0.2f},  // AAC: planar float
        {"twostereo.mp4", std::nullopt, 1, 1.1314f},
        {"twelve.wav", 11, 0, 0.125f},           // twelve channels and no declared layout
        {"twelve.wav", std::nullopt, 0, 0.125f},  // ... mixed down all the same
        {"hdv.m2t", 0, 0, 0.0884f},              // MPEG-1 Layer II; the tone went in at -3 dB a side
        {"dv.mxf", std::nullopt, 0, 0.125f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " channel " << (c.channel ? int(*c.channel) : -1));
        Decoded d = decode(c.file, {c.channel, c.track, 4000});
        ASSERT_TRUE(d.result) << d.result.error();
        if (c.file == "twelve.wav" && !c.channel) {
            EXPECT_GT(peak(d.samples), 0.05f);  // twelve tones at 1/8, summed by the mix-down's own weights
        } else {
            EXPECT_NEAR(peak(d.samples), c.level, 0.03);
        }
        EXPECT_NEAR(double(d.samples.size()), 4000.0 * *d.result, 400.0);
    }
}

TEST(SoundTrack, TrackAndChannelErrors) {
    struct Case {
        std::string file;
        engine::SoundOptions options;
        std::string error;
    };
    const Case cases[] = {
        {"twostereo.mp4", {std::nullopt, 2, 4000}, "this file has 2 sound tracks; there is no track 3"},
        {"numbered.mp4", {std::nullopt, 0, 4000}, "this file has 0 sound tracks; there is no track 1"},
        {"stereo_lr.wav", {2, 0, 4000}, "this sound has 2 channels, there is no channel 3"},
        {"missing.wav", {std::nullopt, 0, 4000},
         fixture("missing.wav") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Decoded d = decode(c.file, c.options);
        ASSERT_FALSE(d.result);
        EXPECT_EQ(d.result.error(), c.error);
    }
}

TEST(SoundTrack, LastSamplesArriveWithTheLastCall) {
    Decoded d = decode("stereo_lr.wav", {std::nullopt, 0, 4000});
    ASSERT_TRUE(d.result);
    EXPECT_DOUBLE_EQ(*d.result, 2.0);
    EXPECT_EQ(d.last_calls, 1u);
    EXPECT_GT(d.samples_in_last, 0u);  // held back in the resampler until the flush
    ASSERT_FALSE(d.progress.empty());
    EXPECT_EQ(d.progress.back(), 1.0);
}

TEST(SoundTrack, NoDurationMeansOneReportAtTheEnd) {
    Decoded d = decode("nodur.mov", {std::nullopt, 0, 4000}, false, 0, std::chrono::milliseconds(5));
    ASSERT_TRUE(d.result) << d.result.error();
    EXPECT_EQ(*d.result, 0.0);
    EXPECT_EQ(d.progress, std::vector<double>{1.0});
    EXPECT_NEAR(double(d.samples.size()), 8000.0, 100.0);
}

TEST(SoundTrack, ProgressCadence) {
    // Each packet takes 25 ms, so reports come at most every 201 ms, in order.
    // The decoder reads its clock between the sink's return and the report:
    // each report comes at least 201 ms after the sink's return that came
    // before the previous report, however late a loaded machine runs either.
    using Clock = std::chrono::steady_clock;
    Clock::time_point sunk;  // the sink's last return
    std::vector<Clock::time_point> sunk_before;  // the sink's last return before each report
    std::vector<Clock::time_point> reported;
    std::vector<double> values;
    std::atomic<bool> stop{false};
    auto result = engine::decode_sound_track(
        fixture("stereo_lr.wav"), {std::nullopt, 0, 4000}, stop,
        [&](double p) {
            values.push_back(p);
            reported.push_back(Clock::now());
            sunk_before.push_back(sunk);
        },
        [&](std::vector<float>& samples, bool) -> common::Result<void> {
            samples.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            sunk = Clock::now();
            return {};
        });
    ASSERT_TRUE(result);
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values.back(), 1.0);
    for (size_t i = 1; i + 1 < values.size(); ++i) {
        EXPECT_GE(values[i], values[i - 1]);
        EXPECT_GE(reported[i] - sunk_before[i - 1], std::chrono::milliseconds(201)) << "report " << i;
    }
    for (double v : values) EXPECT_TRUE(v >= 0.0 && v <= 1.0);
}

TEST(SoundTrack, DamagedFramesAreSkipped) {
    // fuzzed.m2ts: AC-3 frames with flipped bytes, which the decoder refuses with its own codes.
    Decoded d = decode("fuzzed.m2ts", {1, 0, 4000});
    ASSERT_TRUE(d.result) << d.result.error();
    EXPECT_NEAR(double(d.samples.size()), 4000.0 * *d.result, 4000.0 * *d.result / 10);
}

TEST(SoundTrack, ProgressCountsFromTheClipsStart) {
    // long.m2ts: two minutes of sound whose time stamps start at 61.4 s; each
    // packet takes a millisecond, so the first report comes early in the clip.
    std::atomic<bool> stop{false};
    std::vector<double> values;
    auto result = engine::decode_sound_track(
        fixture("long.m2ts"), {std::nullopt, 0, 4000}, stop,
        [&](double p) {
            values.push_back(p);
            stop = true;
        },
        [](std::vector<float>& samples, bool) -> common::Result<void> {
            samples.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return {};
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "stopped");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_LT(values[0], 0.4);
}

TEST(SoundTrack, StopBeforeAndDuring) {
    Decoded before = decode("clip.mp4", {std::nullopt, 0, 16000}, true);
    ASSERT_FALSE(before.result);
    EXPECT_EQ(before.result.error(), "stopped");
    EXPECT_EQ(before.calls, 0u);

    Decoded during = decode("clip.mp4", {std::nullopt, 0, 16000}, false, 3);
    ASSERT_FALSE(during.result);
    EXPECT_EQ(during.result.error(), "stopped");
    EXPECT_EQ(during.calls, 3u);
    EXPECT_EQ(during.last_calls, 0u);
}

}  // namespace
