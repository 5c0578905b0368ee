// Speech regions on made-up tracks: "talk" is loud noise switched on and off
// every few frames over a faint noise floor, so its level varies as speech does.

#include "engine/transcription/speech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace engine {
namespace {

constexpr size_t window = 8000;  // half a second

// One letter per half-second window: 't' talk, '.' room noise.
std::vector<float> track(const std::string& windows) {
    std::vector<float> samples;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (char w : windows) {
        for (size_t i = 0; i < window; ++i) {
            size_t frame = i / 320;
            bool loud = w == 't' && frame % 5 < 3;
            samples.push_back(noise(random) * (loud ? 0.3f : 0.002f));
        }
    }
    return samples;
}

TEST(SpeechRegions, TooShortOrTooLittleSpeechIsSilent) {
    struct Case {
        const char* name;
        std::vector<float> samples;
    };
    std::vector<float> long_talk = track("tttttttttttt");
    std::vector<Case> cases = {
        {"no frame", std::vector<float>(long_talk.begin(), long_talk.begin() + 319)},
        {"7999 samples", std::vector<float>(long_talk.begin(), long_talk.begin() + 7999)},
        {"two seconds of talk in a minute of room noise", track(std::string(40, '.') + "tttt" + std::string(76, '.'))},
    };
    std::vector<float> tone(16000 * 10);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.8f * std::sin(2 * M_PI * 440 * i / 16000.0);
    cases.push_back({"a loud steady tone", tone});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(find_speech_regions(c.samples).has_value());
    }
}

TEST(SpeechRegions, RegionsKeepMarginsWithinTheTrack) {
    // Talk from the first window to the last: one region over the whole track.
    auto whole = find_speech_regions(track("tttttttt"));
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->spans.size(), 1u);
    EXPECT_DOUBLE_EQ(whole->spans[0].joined_start, 0.0);
    EXPECT_DOUBLE_EQ(whole->spans[0].source_start, 0.0);
    EXPECT_DOUBLE_EQ(whole->spans[0].length, 4.0);
    EXPECT_DOUBLE_EQ(whole->heard_secs, 4.0);
    EXPECT_EQ(whole->samples.size(), 64000u);

    // Talk in windows 4..11 of 16: half a second of margin on either side.
    auto inner = find_speech_regions(track("....tttttttt...."));
    ASSERT_TRUE(inner.has_value());
    ASSERT_EQ(inner->spans.size(), 1u);
    EXPECT_DOUBLE_EQ(inner->spans[0].source_start, 1.5);
    EXPECT_DOUBLE_EQ(inner->spans[0].length, 5.0);
}

TEST(SpeechRegions, ThreeQuietWindowsStayInsideFourSplit) {
    auto one = find_speech_regions(track("tttttt...tttttt"));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->spans.size(), 1u);

    auto two = find_speech_regions(track("tttttt....tttttt"));
    ASSERT_TRUE(two.has_value());
    ASSERT_EQ(two->spans.size(), 2u);
    // First piece: windows 0..5 plus margin = 0 .. 3.5 s; second: 4.5 s .. 8 s.
    EXPECT_DOUBLE_EQ(two->spans[0].length, 3.5);
    EXPECT_DOUBLE_EQ(two->spans[1].source_start, 4.5);
    EXPECT_DOUBLE_EQ(two->spans[1].joined_start, 3.5 + 0.4);
    EXPECT_DOUBLE_EQ(two->spans[1].length, 3.5);
    ASSERT_EQ(two->samples.size(), size_t((3.5 + 0.4 + 3.5) * 16000));
    for (size_t i = 56000; i < 56000 + 6400; ++i) ASSERT_EQ(two->samples[i], 0.0f);
    EXPECT_DOUBLE_EQ(two->heard_secs, 7.4);
}

TEST(SpeechRegions, ExactlyOneWindowIsAnalysed) {
    // 8000 samples make one window: too little speech, but analysed without fault.
    EXPECT_FALSE(find_speech_regions(track("t")).has_value());
}

TEST(SpeechRegions, TimesMapBackToTheTrack) {
    std::vector<SpeechSpan> spans = {{0.0, 2.0, 3.0}, {3.4, 10.0, 5.0}};
    struct Case {
        double t, expected;
    };
    for (Case c : std::vector<Case>{{-1.0, 2.0}, {0.0, 2.0}, {1.5, 3.5}, {3.2, 5.0}, {3.4, 10.0}, {4.0, 10.6},
                                    {99.0, 15.0}}) {
        SCOPED_TRACE(c.t);
        EXPECT_DOUBLE_EQ(map_to_track(spans, c.t), c.expected);
    }
    EXPECT_DOUBLE_EQ(map_to_track({}, 7.25), 7.25);
}

}  // namespace
}  // namespace engine
