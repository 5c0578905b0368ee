/*
 * Tests the engine's vetting of the linked FFmpeg build. vet_build gets made-up BuildFacts (a
 * version, a configure line and six library licences) and either accepts the build or refuses it
 * with a fixed message. status_line turns either outcome into a status line. For the real linked
 * build, engine_status must be one object shared across threads, and a decoder opened after
 * ensure_ffmpeg_started must pick more than one thread by itself.
 */
#include "engine/ffmpeg.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace engine {
namespace {

// Licence texts written exactly as the libraries report them; the match is on this exact text.
const std::string lgpl21 = "LGPL version 2.1 or later";
const std::string lgpl3 = "LGPL version 3 or later";
const std::string gpl2 = "GPL version 2 or later";

// The version is always "5.1.9", so an accepted case can check that vet_build passes the version
// through unchanged.
BuildFacts facts(std::string config, std::array<std::string, 6> licences) {
    return BuildFacts{"5.1.9", std::move(config), std::move(licences)};
}

TEST(EngineVetting, RulesOverConfigurationAndLicences) {
    // Position 3 reports LGPL 3 while the rest report 2.1, so a build that mixes both LGPL texts
    // must still be accepted.
    const std::array<std::string, 6> all_lgpl{lgpl21, lgpl21, lgpl21, lgpl3, lgpl21, lgpl21};
    struct Case {
        const char* name;
        BuildFacts facts;
        // An empty refusal marks a case that must be accepted.
        std::string refusal;  // empty: usable
    } cases[] = {
        {"lgpl build", facts("--enable-shared --enable-libopenh264", all_lgpl), ""},
        {"gpl option", facts("--enable-gpl --enable-shared", all_lgpl),
         "refused: FFmpeg was configured with GPL or non-free parts: --enable-gpl --enable-shared"},
        {"gpl v3 option only", facts("--enable-gplv3", all_lgpl),
         "refused: FFmpeg was configured with GPL or non-free parts: --enable-gplv3"},
        {"gpl inside another option", facts("--prefix=/x--enable-gpl-y", all_lgpl),
         "refused: FFmpeg was configured with GPL or non-free parts: --prefix=/x--enable-gpl-y"},
        {"nonfree", facts("--enable-nonfree", all_lgpl),
         "refused: FFmpeg was configured with GPL or non-free parts: --enable-nonfree"},
        {"avfilter alone gpl", facts("", {lgpl21, lgpl21, lgpl21, gpl2, lgpl21, lgpl21}),
         "refused: an FFmpeg library reports the licence GPL version 2 or later"},
        {"first offender in library order",
         facts("", {lgpl21, "nonfree and unredistributable", lgpl21, gpl2, lgpl21, lgpl21}),
         "refused: an FFmpeg library reports the licence nonfree and unredistributable"},
        {"lower-case lgpl is not LGPL", facts("", {lgpl21, lgpl21, lgpl21, lgpl21, lgpl21, "lgpl 2.1"}),
         "refused: an FFmpeg library reports the licence lgpl 2.1"},
        {"empty licence", facts("", {"", lgpl21, lgpl21, lgpl21, lgpl21, lgpl21}),
         "refused: an FFmpeg library reports the licence "},
    };
    // The cases show that a GPL or non-free option is found even inside another option and is
    // quoted with the whole configure line. When several libraries offend, the first in array
    // order is named, and the LGPL test is case-sensitive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineStatus status = vet_build(c.facts);
        if (c.refusal.empty()) {
            ASSERT_TRUE(status.has_value()) << status.error();
            EXPECT_EQ(status->ffmpeg, "5.1.9");
            // An accepted build reports the licence of the first library, position 0.
            EXPECT_EQ(status->licence, c.facts.licences[0]);
        } else {
            ASSERT_FALSE(status.has_value());
            EXPECT_EQ(status.error(), c.refusal);
        }
    }
}

TEST(EngineVetting, StatusLine) {
    // Middle dots separate the parts of a passed status; a refusal shows OFF, an em dash, then the
    // error text.
    EXPECT_EQ(status_line(EngineInfo{"5.1.9", lgpl21}),
              "engine: FFmpeg 5.1.9 \u00b7 LGPL version 2.1 or later \u00b7 LGPL check passed\n");
    EXPECT_EQ(status_line(std::unexpected(std::string("refused: the FFmpeg check failed"))),
              "engine: OFF \u2014 refused: the FFmpeg check failed\n");
}

TEST(EngineStatusTest, LinkedBuildIsUsableAndComputedOnce) {
    // Eight threads race on the first call; a single distinct address among them shows one status
    // object is built and shared.
    std::vector<const EngineStatus*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &engine_status(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<const EngineStatus*>(seen.begin(), seen.end()).size(), 1u);
    ASSERT_TRUE(engine_status().has_value()) << engine_status().error();
    EXPECT_NE(engine_status()->licence.find("LGPL"), std::string::npos);
    // With a usable build there is no engine-off error.
    EXPECT_FALSE(engine_off_error().has_value());
}

TEST(EngineStatusTest, CodecsRunOnSeveralThreads) {
    ensure_ffmpeg_started();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Zero asks libavcodec to choose; after avcodec_open2 the field holds the count it chose,
    // which must be above one.
    ctx->thread_count = 0;  // automatic
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    EXPECT_GT(ctx->thread_count, 1);
    avcodec_free_context(&ctx);
}

}  // namespace
}  // namespace engine
