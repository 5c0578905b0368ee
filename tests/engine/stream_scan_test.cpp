#include "engine/stream_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <thread>
#include <unistd.h>

#include "engine/playback/clip_index_checks.h"
#include "engine/playback/remux.h"
#include "engine/still.h"
#include "media_fixture.h"

namespace engine {
namespace {

using testing_media::fixture;

ScanPlan plan_of(const std::string& path) {
    auto r = open_remuxer(path, RemuxSettings{});
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(r && r->scan_wanted);
    return r ? scan_plan(*r) : ScanPlan{};
}

ClipIndex index_of(const ScanPlan& plan) {
    auto index = scan_clip(plan, [] { return false; });
    EXPECT_TRUE(index) << index.error();
    return index ? std::move(*index) : ClipIndex{};
}

void expect_same(const ClipIndex& a, const ClipIndex& b) {
    ASSERT_EQ(a.marks.size(), b.marks.size());
    for (size_t k = 0; k < a.marks.size(); ++k) {
        EXPECT_EQ(a.marks[k].cut, b.marks[k].cut) << "mark " << k;
        EXPECT_EQ(a.marks[k].from, b.marks[k].from) << "mark " << k;
    }
    testing_index::expect_same_joins_and_end(a, b);
}

// The number the still's picture shows.
int still_number(const std::string& path, double at) {
    auto still = still_job(at, path);
    EXPECT_TRUE(still) << still.error();
    if (!still) return -1;
    return testing_media::picture_number(still->pixels.data(), still->width, still->height);
}

TEST(StreamScan, AReadThatPausedGoesOnAsIfItNeverHad) {
    // Stills early in a clip take the file's read only as far as they need;
    // it pauses, then goes on for a later still and then to the end for the
    // playlist. Every answer is the one of a read made in one go: joined
    // recordings (stamps the same, earlier, far later; three parts), and a
    // recording cut off into a tail of zeros.
    for (const std::string name :
         {"joined_same.ts", "joined_earlier.ts", "joined_jump.ts", "threejoined.ts", "zerotail.ts"}) {
        SCOPED_TRACE(name);
        const std::string path = fixture(name);
        const ScanPlan plan = plan_of(path);
        forget_stream_scans();
        const ClipIndex whole = index_of(plan);
        const int early = still_number(path, 2.0);
        const int later = still_number(path, 5.0);  // both from the whole read, kept

        forget_stream_scans();
        EXPECT_EQ(still_number(path, 2.0), early);
        EXPECT_EQ(still_number(path, 5.0), later);
        expect_same(index_of(plan), whole);
    }
}

TEST(StreamScan, ReadersThatStopLeaveTheReadToTheOthers) {
    // Two wait for the same read; one stops at once. The other gets the whole
    // clip, as a read of its own would.
    const std::string path = fixture("threejoined.ts");
    const ScanPlan plan = plan_of(path);
    forget_stream_scans();
    const ClipIndex whole = index_of(plan);

    forget_stream_scans();
    std::atomic<bool> stop(false);
    std::optional<common::Result<ClipIndex>> stopped;
    std::thread quitter([&] { stopped = scan_clip(plan, [&] { return stop.load(); }); });
    stop = true;
    const ClipIndex other = index_of(plan);
    quitter.join();
    expect_same(other, whole);
    ASSERT_TRUE(stopped.has_value());
    // It may have found the read ended before it looked at stop.
    if (!*stopped) { EXPECT_EQ(stopped->error(), "stopped"); }
}

class OrdinaryPlayback : public testing::TestWithParam<testing_media::OrdinaryKind> {};

TEST_P(OrdinaryPlayback, PlaysEveryPictureOnce) {
    // An ordinary MPEG kind of the still tests (and MPEG-1 without sound):
    // program streams whose stamps the demuxer makes up after each seek, and
    // whose key pictures mostly share a packet with the pictures before them;
    // transport streams, one whose pictures carry presentation stamps only.
    // Their segments, each read from its own place, play the numbered
    // pictures in order, each once and at a time of its own.
    const testing_media::OrdinaryKind& kind = GetParam();
    const std::string played =
        (std::filesystem::temp_directory_path() / ("qf-scan-played-" + std::to_string(::getpid()) + ".mp4")).string();
    std::vector<int> numbers(kind.pictures);
    std::iota(numbers.begin(), numbers.end(), 0);
    auto r = open_remuxer(fixture(kind.clip), RemuxSettings{});
    ASSERT_TRUE(r) << r.error();
    {
        std::ofstream out(played, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(r->init_segment.data()), std::streamsize(r->init_segment.size()));
        for (uint32_t i = 0; i < r->segments; ++i) {
            auto segment = make_media_segment(*r, i);
            ASSERT_TRUE(segment) << "segment " << i << ": " << segment.error();
            out.write(reinterpret_cast<const char*>(segment->data()), std::streamsize(segment->size()));
        }
    }
    EXPECT_EQ(testing_media::shown_numbers(played), numbers);
    const std::vector<std::optional<double>> times = testing_media::frame_times(played, "pts_time");
    EXPECT_EQ(times.size(), numbers.size());
    for (size_t k = 0; k < times.size(); ++k) {
        EXPECT_TRUE(times[k]) << "picture " << k << " has no time";
        if (k > 0 && times[k] && times[k - 1]) {
            EXPECT_GT(*times[k], *times[k - 1]) << "picture " << k;
        }
    }
    std::filesystem::remove(played);
}

std::vector<testing_media::OrdinaryKind> played_kinds() {
    std::vector<testing_media::OrdinaryKind> kinds = testing_media::ordinary_mpeg_kinds();
    kinds.push_back({"ps_mpeg1_silent.mpg", 200});
    return kinds;
}

INSTANTIATE_TEST_SUITE_P(Kinds, OrdinaryPlayback, testing::ValuesIn(played_kinds()), testing_media::ordinary_kind_name);

class StreamScanOfFiles : public testing_media::TempFolderTest {};

TEST_F(StreamScanOfFiles, AFileWrittenAgainIsReadAgain) {
    // The same path (and inode) holds first one clip, then another: what was
    // read of the first never answers for the second.
    const std::string path = out("clip.ts");
    auto copy = [&](const std::string& from) {
        std::ifstream in(fixture(from), std::ios::binary);
        std::ofstream to(path, std::ios::binary | std::ios::trunc);  // written in place
        to << in.rdbuf();
    };
    forget_stream_scans();
    for (const std::string name : {"joined_jump.ts", "threejoined.ts", "joined_same.ts"}) {
        SCOPED_TRACE(name);
        const ClipIndex own = index_of(plan_of(fixture(name)));
        const int number = still_number(fixture(name), 5.0);
        copy(name);
        expect_same(index_of(plan_of(path)), own);
        EXPECT_EQ(still_number(path, 5.0), number);
    }
}

}  // namespace
}  // namespace engine
