#pragma once
// What two indexes of one clip, however they were found, must share: the
// joins (their shifts and where each stream meets them), where the data and
// the stream end, and where each sound's last packet lies.

#include <gtest/gtest.h>

#include "engine/playback/remux.h"

namespace testing_index {

inline void expect_same_joins_and_end(const engine::ClipIndex& a, const engine::ClipIndex& b) {
    ASSERT_EQ(a.joins.size(), b.joins.size());
    for (size_t k = 0; k < a.joins.size(); ++k) {
        EXPECT_EQ(a.joins[k].shift_us, b.joins[k].shift_us) << "join " << k;
        EXPECT_EQ(a.joins[k].taken_at, b.joins[k].taken_at) << "join " << k;
    }
    EXPECT_EQ(a.end_s, b.end_s);
    EXPECT_EQ(a.data_end, b.data_end);
    ASSERT_EQ(a.sound_ends.size(), b.sound_ends.size());
    for (size_t k = 0; k < a.sound_ends.size(); ++k) {
        EXPECT_EQ(a.sound_ends[k].stream, b.sound_ends[k].stream);
        EXPECT_EQ(a.sound_ends[k].start, b.sound_ends[k].start);
        EXPECT_EQ(a.sound_ends[k].end, b.sound_ends[k].end);
    }
}

}  // namespace testing_index
