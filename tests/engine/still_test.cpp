#include "engine/still.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "media_fixture.h"
#include "support/failing_file.h"

namespace {

using engine::PictureSize;
using testing_media::fixture;

TEST(Still, FitsInside1200By675WithoutEnlarging) {
    struct Case {
        int width, height, sar_num, sar_den;
        PictureSize size;
    };
    const Case cases[] = {
        {1920, 1080, 1, 1, {1200, 675}}, {3840, 2160, 1, 1, {1200, 675}}, {1280, 720, 1, 1, {1200, 675}},
        {640, 360, 1, 1, {640, 360}},    {1080, 1920, 1, 1, {380, 675}},  {1440, 1080, 4, 3, {1200, 675}},
        {640, 360, 0, 1, {640, 360}},    {1, 1, 1, 1, {2, 2}},             {0, 0, 1, 1, {2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.sar_num << ":" << c.sar_den);
        EXPECT_EQ(engine::fit_still_size(c.width, c.height, c.sar_num, c.sar_den), c.size);
    }
}

// The answer: width, height, rows; the picture number read from its stripes.
struct Answer {
    uint32_t width = 0, height = 0;
    int number = -1;
};
Answer read_answer(const std::vector<uint8_t>& bytes) {
    Answer a;
    for (int i = 0; i < 4; ++i) {
        a.width |= uint32_t(bytes[size_t(i)]) << (8 * i);
        a.height |= uint32_t(bytes[size_t(4 + i)]) << (8 * i);
    }
    EXPECT_EQ(bytes.size(), 8 + 4 * size_t(a.width) * a.height);
    if (bytes.size() == 8 + 4 * size_t(a.width) * a.height) {
        a.number = testing_media::picture_number(bytes.data() + 8, a.width, a.height);
    }
    return a;
}

TEST(Still, TakesThePictureAtTheTimeFromTheClipsStart) {
    struct Case {
        std::string file;
        std::optional<double> at;
        int number;  // 25 pictures a second
    };
    const Case cases[] = {
        {"numbered.mp4", std::nullopt, 25}, {"numbered.mp4", 0.0, 0},    {"numbered.mp4", -3.0, 0},
        {"numbered.mp4", 0.05, 1},          {"numbered.mp4", 3.51, 88},  {"numbered.mp4", 4.0, 100},
        {"numbered.mp4", 100.0, 125},       {"numbered.m2ts", 3.51, 88}, {"numbered.m2ts", std::nullopt, 25},
        {"numbered.m2ts", 100.0, 125},
        // Inside the first group of pictures of a transport stream, and in one
        // whose only key picture is its first.
        {"numbered.m2ts", 0.3, 7},          {"numbered.m2ts", 0.5, 12},  {"numbered.m2ts", 0.9, 22},
        {"onekey.m2ts", 1.0, 25},           {"onekey.m2ts", 1.9, 47},    {"onekey.m2ts", 0.0, 0},
        // Pictures 0 .. 49 at 640x360, then 50 .. 99 at 320x180 (a still comes from the first half).
        {"sizechange.ts", 1.9, 47},         {"sizechange.ts", 2.0, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " at " << (c.at ? std::to_string(*c.at) : "none"));
        auto bytes = engine::qf_still(fixture(c.file), c.at);
        ASSERT_TRUE(bytes) << bytes.error();
        Answer a = read_answer(*bytes);
        EXPECT_EQ(a.width, c.number < 50 || c.file != "sizechange.ts" ? 640u : 320u);
        EXPECT_EQ(a.number, c.number);
    }
}

// Stills of files the test makes, in a folder of its own.
class StillOfFiles : public testing_media::TempFolderTest {};

TEST_F(StillOfFiles, JoinedRecordingsGiveThePicturesThePreviewShows) {
    // Recordings joined end to end (see the cut tests): B's stamps the same as
    // A's, from before A's, far after A's end; B's first picture shown where
    // A's last ones are (also with A's sound past its picture); B 6 s after
    // A's end; stamps from 20 s, 3 s and 10 s, whose container tells 2 s; A
    // with sound and B, 32 s with A's stamps, without. The
    // still at a time is the picture the preview shows then; a time past half
    // the clip (as long as the preview's pictures) is held there.
    struct Case {
        std::string clip;
        std::vector<double> at;
    };
    const Case cases[] = {
        {"joined_same.ts", {2.0, 2.9, 5.9, 7.0, 9.0}}, {"joined_earlier.ts", {2.0, 2.9, 5.9, 7.0, 9.0}},
        {"joined_jump.ts", {2.0, 2.9, 5.9, 7.0, 9.0}}, {"overlap.ts", {2.0, 5.93, 5.97, 100}},
        {"overlap_sound.ts", {5.97, 100}},             {"gap.ts", {3.9, 5.0, 100}},
        {"starts.ts", {1.0, 3.0, 9.3, 100}},
        // The second recording has no sound: stills far past the join.
        {"soundless_b.ts", {7.5, 9.0, 12.0, 15.3, 19.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        const std::vector<testing_media::ShownPicture> shown =
            testing_media::preview_pictures(fixture(c.clip), out("preview.mp4"));
        ASSERT_FALSE(shown.empty());
        const double half = (shown.back().time + 0.04) / 2;
        for (double at : c.at) {
            SCOPED_TRACE(testing::Message() << "at " << at);
            const int number = testing_media::still_at(shown, std::min(at, half));
            auto bytes = engine::qf_still(fixture(c.clip), at);
            ASSERT_TRUE(bytes) << bytes.error();
            if (at > half) {
                // The clip ends with its pictures or a little later with its sound.
                EXPECT_NEAR(read_answer(*bytes).number, number, 1);
            } else {
                EXPECT_EQ(read_answer(*bytes).number, number);
            }
        }
    }
}

class OrdinaryStill : public testing::TestWithParam<testing_media::OrdinaryKind> {};

TEST_P(OrdinaryStill, GivesThePictureShownAtTheTime) {
    // An ordinary MPEG kind (23.976, 25 and 29.97 a second; still content
    // whose key pictures share a packet with the pictures before them, and
    // moving content; vob, dvd, MPEG-1, the -target forms, elementary streams
    // remuxed, HDV moved into one, a title from the middle, stamps that wrap,
    // presentation stamps only): a still every 0.1 s from 0.3 to 3.9 s shows
    // what ffmpeg shows then, reading the file from its start.
    const testing_media::OrdinaryKind& kind = GetParam();
    const std::vector<testing_media::ShownPicture> shown = testing_media::judged_pictures(fixture(kind.clip));
    ASSERT_EQ(shown.size(), kind.pictures);
    std::string wrong;
    for (int tenths = 3; tenths <= 39; ++tenths) {
        const double at = tenths / 10.0;
        auto bytes = engine::qf_still(fixture(kind.clip), at);
        ASSERT_TRUE(bytes) << bytes.error();
        const int number = read_answer(*bytes).number;
        // A time that falls on the 0.02 s before a picture takes either.
        const int judged = testing_media::still_at(shown, at - 1e-6);
        if (number != judged && number != testing_media::still_at(shown, at + 1e-6))
            wrong += testing::PrintToString(at) + " s: " + std::to_string(number) + " for " + std::to_string(judged) + "; ";
    }
    EXPECT_EQ(wrong, "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, OrdinaryStill, testing::ValuesIn(testing_media::ordinary_mpeg_kinds()),
                         testing_media::ordinary_kind_name);

TEST_F(StillOfFiles, AReadErrorFailsTheStill) {
    // numbered.mp4 (10 s, 25 a second) as a card with a bad sector leaves it:
    // reads fail from where the pictures from 3 s on are stored.
    const std::string clip = fixture("numbered.mp4");
    const int64_t bad = testing_media::first_byte_from(clip, 3.0);
    ASSERT_GT(bad, 0);
    qf_test::FailingFile file(clip, m_dir / "card", "numbered.mp4", uint64_t(bad));
    if (!file.mounted()) GTEST_SKIP() << "a file that fails reads needs FUSE: " << file.why();
    auto before = engine::qf_still(file.path().string(), 2.0);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(read_answer(*before).number, 50);
    for (double at : {4.0, 3.5}) {
        SCOPED_TRACE(at);
        auto past = engine::qf_still(file.path().string(), at);
        ASSERT_FALSE(past);
        EXPECT_EQ(past.error(), "reading the clip: Input/output error");
    }
}

TEST(Still, SizesOfRealPictures) {
    struct Case {
        std::string file;
        uint32_t width, height;
    };
    const Case cases[] = {{"anamorphic.mp4", 1200, 675}, {"portrait.mp4", 380, 675}, {"camera.mxf", 640, 360},
                          {"damaged.m2ts", 640, 360}, {"hdv.m2t", 1200, 675}, {"dv.mxf", 768, 576}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto bytes = engine::qf_still(fixture(c.file), 0.5);
        ASSERT_TRUE(bytes) << bytes.error();
        Answer a = read_answer(*bytes);
        EXPECT_EQ(a.width, c.width);
        EXPECT_EQ(a.height, c.height);
    }
}

TEST(Still, HdColoursUseTheirOwnMatrix) {
    // bars709.mp4: red, green, blue and white bars in BT.709; read with BT.601
    // coefficients, red comes out near (230, 0, 0), green near (18, 255, 7) and
    // blue near (0, 0, 240).
    auto bytes = engine::qf_still(fixture("bars709.mp4"), 0.5);
    ASSERT_TRUE(bytes) << bytes.error();
    Answer a = read_answer(*bytes);
    ASSERT_EQ(a.width, 1200u);
    const std::array<std::array<int, 3>, 4> bars{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};
    for (size_t bar = 0; bar < bars.size(); ++bar) {
        SCOPED_TRACE(testing::Message() << "bar " << bar);
        const size_t x = a.width * (2 * bar + 1) / 8;
        const uint8_t* pixel = bytes->data() + 8 + (size_t(a.height / 2) * a.width + x) * 4;
        for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(int(pixel[k]), bars[bar][k], 6) << "component " << k;
    }
}

TEST(Still, ProbeAndFailures) {
    auto probe = engine::qf_still("", 3.0);
    ASSERT_TRUE(probe);
    EXPECT_EQ(*probe, std::vector<uint8_t>{0x01});

    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {fixture("missing.mp4"), "that file isn't there"},
        {QF_FIXTURE_DIR, "that file isn't there"},
        {fixture("stereo_lr.wav"), "This file has no picture."},
        {std::string(QF_SOURCE_DIR) + "/CMakeLists.txt", "opening the clip: Invalid data found when processing input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = engine::qf_still(c.path, std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

}  // namespace
