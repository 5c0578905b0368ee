/*
 * Checks the engine's FFmpeg helpers on this build: how a picture size is fitted, which encoders
 * are picked and how they are opened, how decoders open on the test fixtures, and how the two
 * scalers behave. Choices are remembered per encoder name, so later calls give the same answer
 * without trying again. The CPU scaler is one object reused across pictures of changing size.
 */
#include "engine/codecs.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "engine/ffmpeg.h"
#include "engine/media_io.h"
#include "engine/scalers.h"
#include "engine/transcode.h"
#include "media_fixture.h"

namespace {

using engine::PictureSize;
using testing_media::fixture;

// From the cases: 1920x1080 under max height 540 gives 960x540; 1440x1080 at SAR 4/3 widens to
// 1920; 720x576 at SAR 16/15 is 768x576, halved to 384x288 for max height 288; 1x1 grows to 2x2;
// SAR 0 or negative counts as square; 3840x1600 capped at width 640 gives 640x266.
TEST(Codecs, FitPictureSize) {
    struct Case {
        uint32_t w, h;
        int32_t sar_num, sar_den;
        bool cap;
        uint32_t max_w, max_h;
        PictureSize size;
    };
    const Case cases[] = {
        {1920, 1080, 1, 1, false, 0, 540, {960, 540}},
        {1440, 1080, 4, 3, false, 0, 0, {1920, 1080}},
        {720, 576, 16, 15, false, 0, 288, {384, 288}},
        {1, 1, 1, 1, false, 0, 0, {2, 2}},
        {640, 360, 0, 1, false, 0, 0, {640, 360}},
        {3840, 1600, 1, 1, true, 640, 0, {640, 266}},
        {1280, 720, -4, 3, true, 1920, 1080, {1280, 720}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        EXPECT_EQ(engine::fit_picture_size(c.w, c.h, c.sar_num, c.sar_den, c.cap, c.max_w, c.max_h), c.size);
    }
}

// Without hardware, H.264 lands on libopenh264 after the hardware encoder was tried and recorded
// as failing.
TEST(Codecs, EncoderChoiceIsTriedOncePerName) {
    auto h264 = engine::choose_video_encoder(false, false);
    ASSERT_TRUE(h264) << h264.error();
    EXPECT_EQ(*h264, "libopenh264");
    EXPECT_EQ(engine::encoder_verdict("h264_videotoolbox"), false);
    EXPECT_EQ(engine::encoder_verdict("libopenh264"), true);
    EXPECT_EQ(engine::choose_video_encoder(false, true).value_or(""), "libopenh264");

    // Repeating false after true shows a repeated call gives the same error text.
    for (bool software_only : {false, true, false}) {
        auto hevc = engine::choose_video_encoder(true, software_only);
        ASSERT_FALSE(hevc);
        EXPECT_EQ(hevc.error(), "no Hevc encoder works on this computer (" +
                                    std::string(software_only ? "Software" : "Hardware") +
                                    "); the LGPL build has no software H.264/HEVC encoder unless "
                                    "OpenH264/Kvazaar are added");
    }
    EXPECT_EQ(engine::encoder_verdict("libkvazaar"), false);
    EXPECT_EQ(engine::choose_sound_encoder(), "aac");
}

TEST(Codecs, VideoEncoderSettings) {
    struct Case {
        int rate_num, rate_den;
        uint32_t keyint;
        int gop;
    };
    // 30000/1001 with no keyint gives a GOP of 60, about two seconds; 25/0 still gives 50; an
    // explicit keyint of 12 is taken as it is.
    const Case cases[] = {{30000, 1001, 0, 60}, {25, 0, 0, 50}, {25, 1, 12, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate_num << "/" << c.rate_den << " keyint " << c.keyint);
        engine::EncoderSettings settings{.name = "libopenh264", .kbps = 800, .max_kbps = 500, .keyint = c.keyint};
        auto encoder = engine::open_video_encoder(settings, 320, 180, 1, 25, c.rate_num, c.rate_den);
        ASSERT_TRUE(encoder) << encoder.error();
        EXPECT_EQ(encoder->context->gop_size, c.gop);
        // The max rate is 800 kb/s, as kbps, not the lower max_kbps of 500.
        EXPECT_EQ(encoder->context->rc_max_rate, 800'000);
        EXPECT_EQ(encoder->pixel_format, AV_PIX_FMT_YUV420P);  // what libopenh264 lists
        EXPECT_GT(encoder->context->extradata_size, 0);        // global header
    }
    auto missing = engine::open_video_encoder({.name = "libx265"}, 320, 180, 1, 25, 25, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no encoder libx265");
}

TEST(Codecs, DecoderOpenings) {
    auto input = engine::open_media_input(fixture("camera.mov"));
    ASSERT_TRUE(input);
    AVStream* video = input->get()->streams[0];
    auto decoder = engine::open_video_decoder(video->codecpar, video->time_base.num, video->time_base.den, true);
    ASSERT_TRUE(decoder) << decoder.error();
    EXPECT_FALSE(decoder->hardware);  // no VideoToolbox here: software

    auto wav = engine::open_media_input(fixture("stereo_lr.wav"));
    ASSERT_TRUE(wav);
    AVStream* sound = wav->get()->streams[0];
    // The channel index counts from zero: index 1 on a stereo file works, index 2 would be a third
    // channel and is refused.
    auto third = engine::open_sound_decoder(sound->codecpar, 1, 48000, 4000, 2);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), "this sound has 2 channels, there is no channel 3");
    EXPECT_TRUE(engine::open_sound_decoder(sound->codecpar, 1, 48000, 4000, 1));
}

// With no scale_vt filter in this FFmpeg, opening the GPU scaler fails with this text.
TEST(Codecs, GpuScalerSaysItIsMissing) {
    engine::FramePtr picture(av_frame_alloc());
    picture->width = 640;
    picture->height = 360;
    auto scaler = engine::open_gpu_scaler(picture.get(), 1, 25, 320, 180);
    ASSERT_FALSE(scaler);
    EXPECT_EQ(scaler.error(), "scale_vt: this FFmpeg has no scale_vt filter (GPU scaling is macOS only)");
}

TEST(Codecs, CpuScalerFollowsTheSource) {
    engine::CpuScaler scaler = engine::make_cpu_scaler(64, 36, AV_PIX_FMT_RGBA);
    // Width going 320, 160, 320: the scaler follows each new source width, keeps the output at 64
    // wide and passes pts through.
    for (int size : {320, 160, 320}) {
        engine::FramePtr picture(av_frame_alloc());
        picture->width = size;
        picture->height = size / 2;
        picture->format = AV_PIX_FMT_YUV420P;
        picture->pts = size;
        ASSERT_EQ(av_frame_get_buffer(picture.get(), 0), 0);
        auto out = engine::scale_picture_cpu(scaler, *picture);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ((*out)->width, 64);
        EXPECT_EQ((*out)->pts, size);
        EXPECT_EQ(scaler.source_width, size);
    }
}

}  // namespace
