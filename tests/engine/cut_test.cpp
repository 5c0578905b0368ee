#include "engine/cut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/still.h"
#include "media_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_media::fixture;
using testing_media::run_output;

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
    auto nothing = engine::copy_part(fixture("numbered.mp4"), out("part.mp4"), -5, -1);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "Nothing of this clip falls between the in and out points.");
    auto container = engine::copy_part(fixture("numbered.mp4"), out("part.unknownending"), 0, 1);
    ASSERT_FALSE(container);
    EXPECT_EQ(container.error().rfind("making the part: ", 0), 0u) << container.error();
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
    }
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
    EXPECT_FALSE(fs::exists(engine::cut_intermediate_path()));
    EXPECT_FALSE(fs::exists(out("part.part.mp4")));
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
    EXPECT_FALSE(fs::exists(engine::cut_intermediate_path()));
}

}  // namespace
