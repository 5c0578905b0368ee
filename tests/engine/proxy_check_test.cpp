/*
 * Tests how camera and proxy files are probed into facts, how two sets of facts are compared, and
 * how both are written as JSON. `probe_media_facts` reads a file into `MediaFacts` or returns an
 * error string. `check_proxy` probes the camera file and then the proxy and passes on any probe
 * error. Otherwise it gives a `ProxyCheck` whose `why` list holds the mismatches, and `ok` is true
 * only when that list is empty. `compare_media_facts` does the same comparison on facts built by
 * hand, so rates and lengths can be set exactly.
 */
#include "engine/proxy_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media_fixture.h"

namespace {

using testing_media::fixture;

TEST(ProxyCheck, ProbesRealFiles) {
    auto clip = engine::probe_media_facts(fixture("clip.mp4"));
    ASSERT_TRUE(clip) << clip.error();
    // The expected text has its keys in alphabetical order, as nlohmann::json's default object
    // keeps them. A file without timecode dumps `timecode` as null.
    EXPECT_EQ(engine::to_json(*clip).dump(),
              R"({"audio":[2],"fps":[25,1],"frames":100,"height":360,"seconds":4.0,"timecode":null,"width":640})");

    auto mxf = engine::probe_media_facts(fixture("camera.mxf"));
    ASSERT_TRUE(mxf) << mxf.error();
    EXPECT_EQ(mxf->timecode, "01:00:00:00");
    EXPECT_EQ(mxf->audio, (std::vector<uint32_t>{1, 1}));

    auto mov = engine::probe_media_facts(fixture("camera.mov"));  // timecode on its tmcd track
    ASSERT_TRUE(mov) << mov.error();
    EXPECT_EQ(mov->timecode, "10:00:00:00");

    // No frame count in a transport stream: rate x duration, 25/1 over 10 s.
    auto ts = engine::probe_media_facts(fixture("numbered.m2ts"));
    ASSERT_TRUE(ts) << ts.error();
    EXPECT_EQ(ts->frames, 250);

    auto sound = engine::probe_media_facts(fixture("stereo_lr.wav"));
    // A sound-only file is an error, not facts with a zero picture size.
    ASSERT_FALSE(sound);
    EXPECT_EQ(sound.error(), "this file has no picture");
    auto missing = engine::probe_media_facts(fixture("missing.mov"));
    ASSERT_FALSE(missing);
    // The error for a file that cannot be opened begins with the file's path.
    EXPECT_EQ(missing.error(), fixture("missing.mov") + ": No such file or directory");
}

TEST(ProxyCheck, RulesOnRealProbes) {
    struct Case {
        std::string camera, proxy;
        std::vector<std::string> why;
    };
    // Each `why` list gives the expected reasons in order. Where several apply, the audio reason
    // comes before the timecode reason.
    const Case cases[] = {
        {"clip.mp4", "clip.mp4", {}},
        {"clip.mp4", "p101.mp4", {}},  // one picture apart is fine
        {"clip.mp4", "p102.mp4", {"It has 102 frames and the camera file has 100."}},
        {"clip.mp4", "p24.mp4", {"Its frame rate is 24.000 and the camera file's is 25.000."}},
        {"twostereo.mp4", "clip.mp4", {"It has 1 audio tracks ([2] channels) and the camera file has 2 ([2, 2])."}},
        {"clip.mp4", "camera.mxf", {"It has 2 audio tracks ([1, 1] channels) and the camera file has 1 ([2])."}},
        {"camera.mxf", "clip.mp4",
         {"It has 1 audio tracks ([2] channels) and the camera file has 2 ([1, 1]).",
          "Its timecode starts at none and the camera file's at 01:00:00:00."}},
        {"camera.mov", "camera.mxf",
         {"It has 2 audio tracks ([1, 1] channels) and the camera file has 1 ([1]).",
          "Its timecode starts at 01:00:00:00 and the camera file's at 10:00:00:00."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera + " / " + c.proxy);
        auto check = engine::check_proxy(fixture(c.camera), fixture(c.proxy));
        ASSERT_TRUE(check) << check.error();
        EXPECT_EQ(check->why, c.why);
        EXPECT_EQ(check->ok, c.why.empty());
    }
    // The proxy's probe error comes back unchanged as the check's error.
    auto failed = engine::check_proxy(fixture("clip.mp4"), fixture("stereo_lr.wav"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "this file has no picture");
}

TEST(ProxyCheck, JoinedRecordingsWithAPauseCompareTheLengthOfTheirPictures) {
    // 100 pictures at 25 a second joined from two recordings whose first
    // picture ends 0.5 s before its sound: the proxy keeps the pause, and its
    // average rate drops to 100 / 4.5 s. Lengths within 0.2 s pass.
    struct Case {
        // An unset value means the camera's length comes from frames and rate alone.
        std::optional<double> joined_seconds;  // what the job read
        int32_t proxy_num, proxy_den;
        std::vector<std::string> why;
    };
    // For 200/9 (22.222 fps), 100 frames last 4.5 s, which matches 4.5. For 6250/283, 100 frames
    // last 4.528 s, within 0.2 s of 4.52. Against 4.0 the gap is 0.5 s, so the rate reason is
    // given.
    const Case cases[] = {
        {4.5, 200, 9, {}},
        {4.52, 6250, 283, {}},
        {4.0, 200, 9, {"Its frame rate is 22.222 and the camera file's is 25.000."}},  // a pause the camera file lacks
        {std::nullopt, 200, 9, {"Its frame rate is 22.222 and the camera file's is 25.000."}},
        {4.5, 24, 1, {"Its frame rate is 24.000 and the camera file's is 25.000."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.proxy_num << "/" << c.proxy_den);
        engine::MediaFacts camera;
        camera.fps_num = 25;
        camera.fps_den = 1;
        camera.frames = 100;
        camera.joined_seconds = c.joined_seconds;
        engine::MediaFacts proxy = camera;
        // Only the camera's joined length is set, so only the camera side carries the pause.
        proxy.joined_seconds.reset();
        proxy.fps_num = c.proxy_num;
        proxy.fps_den = c.proxy_den;
        engine::ProxyCheck check = engine::compare_media_facts(camera, proxy);
        EXPECT_EQ(check.why, c.why);
    }
}

// 30000/1001 (29.970) and 2997/100 (29.970) are treated as one rate, so no rate reason appears.
TEST(ProxyCheck, RatesAndJson) {
    engine::MediaFacts camera;
    camera.fps_num = 30000;
    camera.fps_den = 1001;
    camera.frames = 10;
    engine::MediaFacts proxy = camera;
    proxy.fps_num = 2997;
    proxy.fps_den = 100;
    // An infinite length cannot be written as a JSON number, so it dumps as null. The camera's
    // unset length dumps as 0.0.
    proxy.seconds = std::numeric_limits<double>::infinity();
    proxy.timecode = "00:00:01:00";
    engine::ProxyCheck check = engine::compare_media_facts(camera, proxy);
    EXPECT_TRUE(check.ok);  // no camera timecode: none compared
    EXPECT_EQ(engine::to_json(check).dump(),
              R"({"ok":true,"proxy":{"audio":[],"fps":[2997,100],"frames":10,"height":0,"seconds":null,)"
              R"("timecode":"00:00:01:00","width":0},"source":{"audio":[],"fps":[30000,1001],"frames":10,)"
              R"("height":0,"seconds":0.0,"timecode":null,"width":0},"why":[]})");
}

}  // namespace
