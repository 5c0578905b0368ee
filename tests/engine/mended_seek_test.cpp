#include "engine/mended_seek.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "engine/ffmpeg.h"
#include "engine/ffmpeg_owners.h"
#include "engine/media_io.h"
#include "engine/stream_scan.h"
#include "media_fixture.h"

namespace engine {
namespace {

using testing_media::fixture;

// A packet's stamps: as read, and mended.
struct Stamps {
    int stream = 0;
    int64_t pos = -1;
    bool key = false;
    int64_t raw_pts = AV_NOPTS_VALUE;
    int64_t raw_dts = AV_NOPTS_VALUE;
    int64_t pts = AV_NOPTS_VALUE;
    int64_t dts = AV_NOPTS_VALUE;
};

// Every packet of the file as a read from its start gives it, on the mended
// time line.
std::vector<Stamps> read_from_the_start(const std::string& path) {
    std::vector<Stamps> all;
    auto input = open_media_input(path);
    EXPECT_TRUE(input) << input.error();
    if (!input) return all;
    MendedReading mended = MendedReading::of(path, *input, -1);
    PacketPtr packet(av_packet_alloc());
    for (;;) {
        auto more = read_av_packet(*input, packet.get());
        EXPECT_TRUE(more) << more.error();
        if (!more || !*more) break;
        AVPacket* p = packet.get();
        Stamps s{p->stream_index, p->pos, (p->flags & AV_PKT_FLAG_KEY) != 0, p->pts,
                 p->dts != AV_NOPTS_VALUE ? p->dts : p->pts};
        mended.mend(p);
        s.pts = p->pts;
        s.dts = p->dts;
        all.push_back(s);
        av_packet_unref(p);
    }
    return all;
}

// When ffmpeg shows the key pictures, reading the file from its start, in
// seconds from the clip's start.
std::vector<double> key_times(const std::string& path) {
    std::vector<double> times;
    const std::string text = testing_media::run_output(
        "/usr/bin/ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,best_effort_timestamp_time "
        "-of csv=p=0 '" + path + "'");
    const std::string begin = testing_media::run_output(
        "/usr/bin/ffprobe -v error -show_entries format=start_time -of csv=p=0 '" + path + "'");
    const double from = begin.empty() || begin[0] == 'N' ? 0.0 : std::stod(begin);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("1,", 0) == 0 && line.size() > 2 && line[2] != 'N') times.push_back(std::stod(line.substr(2)) - from);
    }
    return times;
}

int picture_stream(const MediaInput& input) {
    return av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
}

bool joins_found(const std::string& path) {
    auto scan = stream_scan_of(path);
    EXPECT_TRUE(scan) << scan.error();
    if (!scan) return false;
    bool joined = false;
    (*scan)->wait({}, [&](const ScanRecord& record) {
        EXPECT_EQ(record.state, ScanRecord::State::ended) << record.error;
        joined = record.shifts_us.size() > 1 || !record.taken_at.empty();
    });
    return joined;
}

TEST(MendedSeek, AReadingFromAnyKeyPictureGivesTheStampsOfAReadFromTheStart) {
    // Readings that start where the full read says they meet a key picture,
    // every 0.3 s of the clip: from that key picture on, each picture gets
    // the stamps a read from the file's start gives it (in order: packets that
    // began inside another's have no position of their own), and every packet
    // with a position of its own the same as that read, sound included. The
    // ordinary kinds have no join, so their stamps are FFmpeg's own; joined
    // recordings take the shift of the recording each packet lies in.
    ensure_ffmpeg_started();
    std::vector<std::pair<std::string, bool>> files;  // and whether it is joined
    for (const testing_media::OrdinaryKind& kind : testing_media::ordinary_mpeg_kinds()) files.emplace_back(kind.clip, false);
    for (const std::string joined : {"joined_same.ts", "joined_earlier.ts", "overlap_sound.ts", "starts.ts",
                                     "soundless_b.ts", "threejoined.ts"})
        files.emplace_back(joined, true);
    files.emplace_back("gap.ts", false);  // its stamps run on over the gap
    for (const auto& [clip, joined] : files) {
        SCOPED_TRACE(clip);
        const std::string path = fixture(clip);
        EXPECT_EQ(joins_found(path), joined);
        const std::vector<Stamps> whole = read_from_the_start(path);
        std::map<std::pair<int, int64_t>, const Stamps*> by_position;
        for (const Stamps& s : whole)
            if (s.pos >= 0) by_position.try_emplace({s.stream, s.pos}, &s);
        auto input = open_media_input(path);
        ASSERT_TRUE(input) << input.error();
        const int picture = picture_stream(*input);
        ASSERT_GE(picture, 0);
        const double start_s = double(input->get()->start_time) / 1e6;
        const double tick = av_q2d(input->get()->streams[picture]->time_base);
        double end_s = 0;
        for (const Stamps& s : whole)
            if (s.stream == picture && s.pts != AV_NOPTS_VALUE) end_s = std::max(end_s, double(s.pts) * tick - start_s);
        int resumed = 0;
        // The key picture shown at or before the point, as ffmpeg shows it (stamps of joined files are not mended there).
        const std::vector<double> keys = joined ? std::vector<double>{} : key_times(path);
        for (double at = 0.413; at < end_s; at += 0.3) {  // no point falls on a picture
            SCOPED_TRACE(testing::Message() << "at " << at);
            auto key = find_key_start(path, *input, picture, at, start_s, true);
            ASSERT_TRUE(key) << key.error();
            if (!keys.empty() && *key) {
                const auto shown = std::upper_bound(keys.begin(), keys.end(), at + 1e-9);
                ASSERT_NE(shown, keys.begin());
                EXPECT_NEAR((*key)->time, *std::prev(shown), 1e-6);
            }
            if (!*key || (*key)->position < 0) continue;
            ++resumed;
            // The key picture's place in the read from the start, found as the reading finds it.
            size_t k = 0;
            while (k < whole.size() && (*key)->before >= 0 && !(whole[k].pos >= (*key)->before)) ++k;
            auto is_key = [&](const Stamps& s) {
                const bool same = s.raw_dts == (*key)->dts && (!(*key)->own_pts || s.raw_pts == (*key)->pts);
                return s.stream == picture && s.key && same && ((*key)->pos < 0 || s.pos == (*key)->pos);
            };
            while (k < whole.size() && !is_key(whole[k])) ++k;
            ASSERT_LT(k, whole.size()) << "no key picture read at " << (*key)->dts;
            MendedReading reading = MendedReading::of(path, *input, (*key)->position);
            KeyWatch watch(**key);
            PacketPtr packet(av_packet_alloc());
            bool met = false;
            int compared = 0;
            std::string wrong;
            while (compared < 60) {
                auto more = read_av_packet(*input, packet.get());
                ASSERT_TRUE(more) << more.error();
                if (!*more) break;
                AVPacket* p = packet.get();
                if (!met && p->stream_index == picture) met = watch.met(p);
                reading.mend(p);
                if (met && p->stream_index == picture) {
                    // The next picture of the read from the start.
                    while (k < whole.size() && whole[k].stream != picture) ++k;
                    if (k < whole.size() && (whole[k].pts != p->pts || whole[k].dts != p->dts))
                        wrong += testing::PrintToString(std::pair(p->pts, p->dts)) + " for " +
                                 testing::PrintToString(std::pair(whole[k].pts, whole[k].dts)) + "; ";
                    ++k;
                    ++compared;
                }
                if (met && p->pos >= 0) {
                    auto same = by_position.find({p->stream_index, p->pos});
                    if (same != by_position.end() && (same->second->pts != p->pts || same->second->dts != p->dts))
                        wrong += "at byte " + std::to_string(p->pos) + "; ";
                }
                av_packet_unref(p);
            }
            EXPECT_TRUE(met);
            EXPECT_EQ(wrong, "");
        }
        EXPECT_GT(resumed, 3);
    }
}

}  // namespace
}  // namespace engine
