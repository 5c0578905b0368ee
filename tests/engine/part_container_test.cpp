#include "engine/part_container.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/ffmpeg.h"
#include "engine/media_io.h"
#include "media_fixture.h"

namespace {

using testing_media::fixture;

TEST(PartContainer, TheIntermediateHoldsEveryStreamOfTheClip) {
    // Matroska where it can; a DVD's LPCM only the DVD's own program stream
    // holds; a stream that no container takes is named, with no container.
    engine::ensure_ffmpeg_started();
    struct Case {
        std::string clip, ending, error;
    };
    const Case cases[] = {
        {"clip.mp4", ".mkv", ""},
        {"camera.mxf", ".mkv", ""},
        {"dvd_lpcm.vob", ".vob", ""},
        {"ps_mpeg2.vob", ".mkv", ""},
        {"s302m.ts", "", "making the part: the clip's s302m sound (stream 1) cannot be compressed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        auto input = engine::open_media_input(fixture(c.clip));
        ASSERT_TRUE(input) << input.error();
        auto ending = engine::intermediate_ending(input->get());
        if (c.error.empty()) {
            ASSERT_TRUE(ending) << ending.error();
            EXPECT_EQ(*ending, c.ending);
        } else {
            ASSERT_FALSE(ending);
            EXPECT_EQ(ending.error(), c.error);
        }
    }
}

}  // namespace
