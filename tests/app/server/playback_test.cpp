#include "app/server/playback.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <numeric>
#include <sstream>

#include "app/server/stream_routes.h"
#include "engine/playback/fmp4.h"
#include "engine/media_fixture.h"
#include "engine/playback/segment_boxes.h"
#include "engine/playback/served_media.h"
#include "failing_allocator.h"
#include "scratch.h"
#include "support/slow_mount.h"
#include "test_server.h"

namespace app {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) { return std::string(QF_FIXTURE_DIR) + "/" + name; }

common::Result<nlohmann::json> play_open(const std::string& path, std::optional<std::string> audio = std::nullopt,
                                         std::optional<std::string> mix = std::nullopt) {
    std::promise<common::Result<nlohmann::json>> answer;
    qf_play_open(path, audio, mix, [&answer](common::Result<nlohmann::json> a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
}

std::string body_of(const std::string& reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
}

std::string head_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 4); }

TEST(HlsPlaylist, WritesSegmentsAndTheShortLastOne) {
    const std::string head = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n"
                             "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4\"\n";
    auto with_target = [&](const char* target) { return std::string(head).replace(head.find("{}"), 2, target); };
    EXPECT_EQ(hls_playlist_text({2.0, 3, 5.5}),
              with_target("2") + "#EXTINF:2.000,\n0.m4s\n#EXTINF:2.000,\n1.m4s\n#EXTINF:1.500,\n2.m4s\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(hls_playlist_text({2.0, 1, 0.0}), with_target("2") + "#EXTINF:0.040,\n0.m4s\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(hls_playlist_text({2.5, 0, 0.0}), with_target("3") + "#EXT-X-ENDLIST\n");
    // Segments that hold nothing are left out, the one before them lasting
    // until the next; the target covers the longest, rounded.
    EXPECT_EQ(hls_playlist_text({2.0, 5, 9.0, {{0, 0.0}, {3, 6.0}, {4, 8.0}}}),
              with_target("6") + "#EXTINF:6.000,\n0.m4s\n#EXTINF:2.000,\n3.m4s\n#EXTINF:1.000,\n4.m4s\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(hls_playlist_text({2.0, 1, 4.5}), with_target("5") + "#EXTINF:4.500,\n0.m4s\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(hls_playlist_text({2.0, 2, 4.4}),
              with_target("2") + "#EXTINF:2.000,\n0.m4s\n#EXTINF:2.400,\n1.m4s\n#EXT-X-ENDLIST\n");
    // The target covers each EXTINF as written: 3.4996 s is written 3.500, which rounds to 4.
    EXPECT_EQ(hls_playlist_text({2.0, 2, 5.4996}),
              with_target("4") + "#EXTINF:2.000,\n0.m4s\n#EXTINF:3.500,\n1.m4s\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(hls_playlist_text({2.0, 2, 5.4994}),
              with_target("3") + "#EXTINF:2.000,\n0.m4s\n#EXTINF:3.499,\n1.m4s\n#EXT-X-ENDLIST\n");
}

TEST(HlsPlaylist, ReadsSegmentNames) {
    const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
        {"7.m4s", 7}, {"007.m4s", 7}, {"+7.m4s", 7}, {"4294967295.m4s", 4294967295u},
        {"-1.m4s", std::nullopt}, {"7.M4S", std::nullopt}, {"x.m4s", std::nullopt},
        {"4294967296.m4s", std::nullopt}, {".m4s", std::nullopt}, {"++7.m4s", std::nullopt},
    };
    for (const auto& [name, index] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(media_segment_index(name), index);
    }
}

class Playback : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = testing_scratch::scratch_folder("playback");
        if (!server) server = new Server();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        fs::remove_all(folder);
    }
    void SetUp() override {
        ASSERT_FALSE(server->base.empty()) << "the listener never came up";
        set_media_base(server->base);
    }
    // The path below host and port of a stream URL part.
    static std::string target(const std::string& key, const std::string& name) {
        return "/" + server->token + "/h/" + key + "/" + name;
    }
    static inline fs::path folder;
};

TEST_F(Playback, RefusesWhatItCannotOpen) {
    for (auto [audio, mix] : {std::pair<const char*, const char*>{"stereo", "mono"}, {nullptr, nullptr}}) {
        auto capability = play_open("", audio ? std::optional<std::string>(audio) : std::nullopt,
                                    mix ? std::optional<std::string>(mix) : std::nullopt);
        ASSERT_TRUE(capability);
        EXPECT_EQ(capability->dump(), R"({"engine":true})");
    }
    auto directory = play_open(folder.string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "that file isn't there");
    std::ofstream(folder / "notes.txt") << "no media here";
    auto text = play_open((folder / "notes.txt").string());
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), (folder / "notes.txt").string() + ": Invalid data found when processing input");
    // Sound it would re-encode but cannot decode: refused now, not by every segment.
    auto vorbis = play_open(fixture("vorbis.mkv"));
    ASSERT_FALSE(vorbis);
    EXPECT_EQ(vorbis.error(), "no decoder for this sound");
}

TEST_F(Playback, AnswersProbeRecordAndServesTheStream) {
    auto opened = play_open(fixture("clip.mp4"));
    ASSERT_TRUE(opened) << opened.error();
    const nlohmann::json& info = (*opened)["info"];
    std::string key = (*opened)["key"];
    EXPECT_EQ((*opened)["url"], server->base + "h/" + key + "/index.m3u8");
    EXPECT_EQ(info["container"], "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(info["fmp4"], "mp4");
    EXPECT_EQ(info["segments"], 2);  // the last key picture, at 3 s, opens segment 1
    EXPECT_EQ(info["segment_s"], 2.0);
    EXPECT_EQ(info["video"]["gop_frames"], 25);
    EXPECT_EQ(info["video"]["codec"], "h264");
    EXPECT_EQ(info["audio"][0]["carried_as"], "copy");
    EXPECT_EQ(info["audio"][0]["name"], nullptr);  // "SoundHandler" is no name
    EXPECT_EQ(info["timecode"], nullptr);
    EXPECT_TRUE(info["mime"].get<std::string>().starts_with("video/mp4; codecs=\"avc1.")) << info["mime"];

    std::string playlist = get(target(key, "index.m3u8"), "Range: bytes=0-3\r\n");
    EXPECT_TRUE(playlist.starts_with("HTTP/1.1 200 OK\r\n")) << playlist;
    EXPECT_NE(playlist.find("Content-Type: application/vnd.apple.mpegurl\r\n"), std::string::npos);
    EXPECT_TRUE(body_of(playlist).starts_with("#EXTM3U\n"));
    // The rest of the stream's 4.08 s, which run from its zero (two pictures
    // before the first shown) to the last picture's end.
    EXPECT_NE(body_of(playlist).find("\n#EXTINF:2.080,\n1.m4s\n#EXT-X-ENDLIST\n"), std::string::npos);

    std::string init = get(target(key, "init.mp4"));
    EXPECT_NE(init.find("Content-Type: video/mp4\r\n"), std::string::npos);
    std::string init_body = body_of(init);
    auto boxes = engine::list_boxes(engine::ByteSpan(reinterpret_cast<const uint8_t*>(init_body.data()), init_body.size()));
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(boxes[1].is("moov"));

    std::string segment = get(target(key, "+001.m4s"));
    EXPECT_NE(segment.find("Content-Type: video/iso.segment\r\n"), std::string::npos);
    std::string segment_body = body_of(segment);
    EXPECT_EQ(segment_body.substr(4, 4), "moof");
    std::string head = get(target(key, "1.m4s"), "", "HEAD");
    EXPECT_EQ(head, head_of(segment));  // same head, no body

    EXPECT_EQ(get(target(key, "7.M4S")), text_reply("404 Not Found", "no such part"));
    EXPECT_EQ(body_of(get(target(key, "9.m4s"))), "");  // past the end: empty
}

// Where the last sample of a served stream ends in presentation, in seconds.
double presentation_end(const std::string& init, const std::vector<std::string>& segments) {
    std::map<uint32_t, double> timescale;
    for (const engine::TrakInfo& trak : engine::read_trak_infos(engine::ByteSpan(
             reinterpret_cast<const uint8_t*>(init.data()), init.size())))
        timescale[trak.track_id] = trak.timescale;
    double end = 0;
    for (const std::string& segment : segments) {
        auto parsed = testing_boxes::parse_segment(
            engine::ByteSpan(reinterpret_cast<const uint8_t*>(segment.data()), segment.size()));
        for (const auto& track : parsed.tracks) {
            int64_t decode = track.base;
            for (size_t k = 0; k < track.durations.size(); ++k) {
                end = std::max(end, double(decode + track.offsets[k] + track.durations[k]) / timescale[track.track_id]);
                decode += track.durations[k];
            }
        }
    }
    return end;
}

// Every track of every segment starts where that track's previous segment ended.
void expect_continuous(const std::vector<std::string>& segments) {
    std::map<uint32_t, int64_t> next;  // track id -> where its next segment must start
    for (size_t k = 0; k < segments.size(); ++k) {
        auto parsed = testing_boxes::parse_segment(
            engine::ByteSpan(reinterpret_cast<const uint8_t*>(segments[k].data()), segments[k].size()));
        for (const auto& track : parsed.tracks) {
            if (next.contains(track.track_id)) {
                EXPECT_EQ(track.base, next[track.track_id]) << "track " << track.track_id << " of listed segment " << k;
            }
            next[track.track_id] = track.base + track.total_duration();
        }
    }
}

// What a player gets of a stream: the playlist, init.mp4, then every listed
// segment, which it writes one after another into one file.
struct Played {
    std::string listed;     // the segment names, as listed
    double duration = 0;    // the EXTINFs added up
    double info_duration = 0;
    double segment_s = 0;
    nlohmann::json note;    // what info says of a part that does not play
    fs::path served;        // what the player wrote
};

// The player's way through a stream: each listed segment holds samples,
// every track runs on without gap or overlap, the durations add up to the
// stream's end (sound encoded again ends with a whole AAC frame, up to
// `sound_frame_s` past it), info tells the same length, and ffmpeg reads
// every picture of the source back, once. `meanwhile` runs once the
// playlist is in.
Played expect_every_picture_played(const std::string& path, const std::string& source, const fs::path& folder,
                                   const std::function<std::string(const std::string&, const std::string&)>& target,
                                   const std::function<void()>& meanwhile = {}, double sound_frame_s = 0) {
    Played played;
    auto opened = play_open(path);
    if (!opened) {
        ADD_FAILURE() << opened.error();
        return played;
    }
    const std::string key = (*opened)["key"];
    std::istringstream playlist(body_of(get(target(key, "index.m3u8"))));
    std::vector<std::string> names;
    for (std::string line; std::getline(playlist, line);) {
        if (line.starts_with("#EXTINF:")) played.duration += std::stod(line.substr(8));
        if (!line.ends_with(".m4s")) continue;
        names.push_back(line);
        played.listed += (played.listed.empty() ? "" : " ") + line;
    }
    played.info_duration = (*opened)["info"]["duration_s"].get<double>();
    played.segment_s = (*opened)["info"]["segment_s"].get<double>();
    played.note = (*opened)["info"]["note"];
    if (meanwhile) meanwhile();
    const std::string init = body_of(get(target(key, "init.mp4")));
    std::string stream = init;
    std::vector<std::string> segments;
    for (const std::string& name : names) {
        segments.push_back(body_of(get(target(key, name))));
        EXPECT_FALSE(segments.back().empty()) << name << " is listed but empty";
        stream += segments.back();
    }
    const double slack = 0.0005 * double(names.size()) + 1e-6;
    EXPECT_NEAR(played.duration + sound_frame_s / 2, presentation_end(init, segments), slack + sound_frame_s / 2);
    EXPECT_NEAR(played.info_duration, played.duration, 0.0005 * double(names.size()) + 1e-6);
    expect_continuous(segments);
    const fs::path served = folder / "served.mp4";
    std::ofstream(served, std::ios::binary) << stream;
    played.served = served;
    std::vector<std::string> want = testing_served::picture_hashes(source);
    std::vector<std::string> read_back = testing_served::picture_hashes(served);
    EXPECT_GE(want.size(), 25u);
    EXPECT_EQ(read_back.size(), want.size());
    size_t same = 0;
    for (size_t k = 0; k < std::min(want.size(), read_back.size()); ++k) same += read_back[k] == want[k];
    EXPECT_EQ(same, want.size()) << read_back.size() << " pictures read back";
    return played;
}

TEST_F(Playback, ServedStreamsHoldEverySourcePicture) {
    struct Case {
        const char* file;
        std::string listed;
        const char* source = nullptr;  // what ffmpeg reads the pictures from, when not the file
        double sound_frame_s = 0;      // of the sound, where it is encoded again
    };
    const std::vector<Case> cases = {
        // Length-prefixed pictures whose first unit is 256 to 511 bytes long:
        // its length reads as a start code.
        {"blackstart.mp4", "0.m4s 1.m4s"},
        // The key picture shown at 2 s is decoded at 1.76 s (an open group):
        // the first segment holds it.
        {"blackstart_hevc.mp4", "0.m4s"},
        {"flashes_hevc.mp4", "0.m4s"},
        // B-pictures behind an edit list; a variable frame rate with sound;
        // key pictures too far apart for the windows from 2 to 6 s.
        {"numbered.mp4", "0.m4s 1.m4s 2.m4s 3.m4s 4.m4s"},
        {"vfr.mp4", "0.m4s 1.m4s"},
        {"irregular.mp4", "0.m4s 3.m4s"},
        // Key pictures decoded at 0, 0.4, 3.12, 3.2 and 7.92 s: the last two
        // pictures before the window from 8 s, which a seek without an index
        // passes; the windows from 4 to 6 s and from 8 s open none.
        {"keys.ts", "0.m4s 1.m4s 3.m4s"},
        {"keys.mp4", "0.m4s 1.m4s 3.m4s"},
        // B-pictures whose container gives no decode times.
        {"bframes.mkv", "0.m4s 1.m4s 2.m4s 3.m4s"},
        // 8 s of stream, then zeros to past 2 GiB.
        {"zerotail.ts", "0.m4s 1.m4s 2.m4s 3.m4s", ".zerotail-clean.ts"},
        // Three recordings joined with cat, their time stamps from 1.4 s each.
        {"threejoined.ts", "0.m4s 1.m4s 2.m4s 3.m4s 4.m4s 5.m4s"},
        // No B-pictures: the sound, stamped before the first picture, is
        // stored after the first key picture. AAC or AC-3, low latency, and
        // a clip of one group.
        {"nob_aac.ts", "0.m4s 1.m4s"},
        {"nob_lowlatency.ts", "0.m4s 1.m4s 2.m4s"},
        {"nob_ac3.ts", "0.m4s 1.m4s 2.m4s"},
        {"nob_onegroup.ts", "0.m4s"},
        // A DVD program stream whose key pictures mostly share their packet
        // with the pictures before them: no byte position of their own.
        {"ps_mpeg2.vob", "0.m4s 1.m4s 2.m4s 3.m4s", nullptr, 1024.0 / 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Played played =
            expect_every_picture_played(fixture(c.file), fixture(c.source ? c.source : c.file), folder, target, {},
                                        c.sound_frame_s);
        EXPECT_EQ(played.listed, c.listed);
    }
}

// The playlist's segment names and the sum of their lengths.
struct Listed {
    std::vector<std::string> names;
    double duration = 0;
};

Listed listed_in(const std::string& playlist) {
    Listed listed;
    std::istringstream lines(playlist);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#EXTINF:")) listed.duration += std::stod(line.substr(8));
        if (line.ends_with(".m4s")) listed.names.push_back(line);
    }
    return listed;
}

// The page shows and seeks by the length that qf_play_open answers; the
// playlist lists the same, also where recordings were joined (their time
// stamps the same, from before the first's, far later) or cut off into
// zeros. A transport stream lists every window, so the counts agree too.
TEST_F(Playback, InfoAndPlaylistTellTheSameLength) {
    struct Case {
        const char* file;
        size_t segments;
        double duration;  // from the first sample to the end of the last
    };
    const std::vector<Case> cases = {
        {"numbered.m2ts", 5, 10.0},
        {"joined_same.ts", 6, 12.0},
        {"joined_earlier.ts", 6, 12.0},
        {"joined_jump.ts", 6, 12.0},
        {"threejoined.ts", 6, 12.16},  // each recording's sound outlasts its pictures: the next runs on after it
        {"zerotail.ts", 4, 8.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto opened = play_open(fixture(c.file));
        ASSERT_TRUE(opened) << opened.error();
        const nlohmann::json& info = (*opened)["info"];
        const Listed listed = listed_in(body_of(get(target((*opened)["key"], "index.m3u8"))));
        EXPECT_EQ(listed.names.size(), c.segments);
        EXPECT_EQ(info["segments"].get<size_t>(), listed.names.size());
        EXPECT_NEAR(info["duration_s"].get<double>(), listed.duration, 0.0005 * double(listed.names.size()));
        EXPECT_NEAR(listed.duration, c.duration, 0.1);
    }
}

// Bytes this process has read from files and sockets so far.
int64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.starts_with("rchar:")) return std::stoll(line.substr(6));
    return -1;
}

// Runs ffmpeg with these arguments (one encoder thread: the same bytes on
// every machine).
void ffmpeg(const std::string& args) {
    testing_media::run_output("/usr/bin/ffmpeg -v error -nostdin -y -filter_threads 1 " + args);
}

// A picture of noise (so that its bitrate is what it is asked to be) with a
// tone, as a transport stream: seconds long, at a bitrate.
void noise_recording(const fs::path& out, double seconds, const std::string& bitrate, const std::string& size) {
    ffmpeg(fmt::format("-f lavfi -i testsrc2=size={0}:rate=25:duration={1},noise=alls=60:allf=t "
                       "-f lavfi -i sine=frequency=440:sample_rate=48000:duration={1} -map 0:v -map 1:a "
                       "-c:v libx264 -threads 1 -preset ultrafast -b:v {2} -maxrate {2} -bufsize {2} -g 25 "
                       "-pix_fmt yuv420p -c:a aac -b:a 64k -f mpegts '{3}'",
                       size, seconds, bitrate, out.string()));
}

// Recordings joined end to end as `cat` joins them.
void joined_with_cat(const std::vector<fs::path>& parts, const fs::path& out) {
    std::ofstream file(out, std::ios::binary);
    for (const fs::path& part : parts) file << std::ifstream(part, std::ios::binary).rdbuf();
}

// Recordings copied one after another into one, their stamps running on.
void copied_one_after_another(const std::vector<fs::path>& parts, const fs::path& out) {
    const fs::path list = out.string() + ".txt";
    {
        std::ofstream text(list);
        for (const fs::path& part : parts) text << "file '" << part.string() << "'\n";
    }
    ffmpeg("-f concat -safe 0 -i '" + list.string() + "' -c copy -f mpegts '" + out.string() + "'");
    fs::remove(list);
}

// The length the full read gives the file: the time line that cuts and
// stills of it use.
double full_read_length(const fs::path& path) {
    auto r = engine::open_remuxer(path.string(), engine::RemuxSettings{});
    if (!r) {
        ADD_FAILURE() << r.error();
        return 0;
    }
    auto index = engine::scan_clip(engine::scan_plan(*r), [] { return false; });
    if (!index || !engine::use_clip_index(*r, std::move(*index))) {
        ADD_FAILURE() << "the full read failed";
        return 0;
    }
    return r->end_s - r->start_s;
}

// Copies of one clip joined with cat, copy k's stamps moved by offsets[k] seconds.
void copies_with_stamps(const fs::path& clip, const std::vector<double>& offsets, const fs::path& out) {
    std::vector<fs::path> parts;
    for (size_t k = 0; k < offsets.size(); ++k) {
        parts.push_back(out.string() + fmt::format(".{}.ts", k));
        const int64_t ticks = std::llround(offsets[k] * 90000);
        testing_served::restamp_transport_stream(clip, parts.back(), [&](int64_t t) { return t + ticks; });
    }
    joined_with_cat(parts, out);
    for (const fs::path& part : parts) fs::remove(part);
}

// Two recordings of one channel joined with cat, the second made before the
// first ended: the first `length` seconds of a recording and what follows
// from `overlap` seconds before that, each with the recording's own stamps.
void overlapping(const fs::path& recording, double length, double overlap, const fs::path& out) {
    const fs::path first = out.string() + ".a.ts";
    const fs::path second = out.string() + ".b.ts";
    ffmpeg(fmt::format("-i '{}' -t {} -c copy -copyts -f mpegts '{}'", recording.string(), length, first.string()));
    ffmpeg(fmt::format("-ss {} -i '{}' -c copy -copyts -f mpegts '{}'", length - overlap, recording.string(),
                       second.string()));
    joined_with_cat({first, second}, out);
    fs::remove(first);
    fs::remove(second);
}

// A player asks for the playlist before any segment. Of a transport stream
// (one recording, as cameras write) it comes from a sparse read, before the
// file has been read to its end, here through a file system of the tests'
// own that reads at a card's pace; its segments then come from anywhere. So
// also where the bitrate swings 16:1 between stretches of 20 and 30 s, as
// screen and game captures, phones and broadcasts swing it, and where such
// a recording was joined with the next, overlapping it by 10 s: the playlist
// lasts as long as the full read says.
TEST_F(Playback, TransportStreamPlaylistComesBeforeTheFileIsRead) {
    const fs::path backing = folder / "card-backing";
    fs::create_directories(backing);
    // About 30 minutes: the two-minute fixture over and over, its stamps running on.
    ffmpeg("-stream_loop 14 -i '" + fixture("long.m2ts") + "' -c copy -f mpegts '" + (backing / "steady.ts").string() +
           "'");
    // About 12 minutes and 330 MB: 20 s at 8 Mb/s, 30 s at 0.5 Mb/s, over and over.
    const fs::path high = folder / "high.ts";
    const fs::path low = folder / "low.ts";
    noise_recording(high, 20, "8M", "320x180");
    noise_recording(low, 30, "500k", "320x180");
    std::vector<fs::path> swinging;
    for (int k = 0; k < 14; ++k) swinging.insert(swinging.end(), {high, low});
    copied_one_after_another(swinging, backing / "variable.ts");
    // The same, overlapped by the next recording of the channel by 10 s.
    overlapping(backing / "variable.ts", 385, 10, backing / "variable-joined.ts");
    qf_test::SlowMount card(backing, folder / "card", {.rate = 40e6});
    if (!card.mounted()) GTEST_SKIP() << card.why_not();
    struct Case {
        const char* file;
        double length;
    };
    for (const Case& c : {Case{"steady.ts", 15 * 120.0}, Case{"variable.ts", 14 * 50.0},
                          Case{"variable-joined.ts", full_read_length(backing / "variable-joined.ts")}}) {
        SCOPED_TRACE(c.file);
        const int64_t size = int64_t(fs::file_size(backing / c.file));
        const int64_t before = bytes_read_so_far();
        auto opened = play_open((card.root() / c.file).string());
        ASSERT_TRUE(opened) << opened.error();
        const std::string key = (*opened)["key"];
        const std::string playlist = get(target(key, "index.m3u8"));
        const int64_t read = bytes_read_so_far() - before;
        ASSERT_TRUE(playlist.starts_with("HTTP/1.1 200 OK\r\n")) << playlist.substr(0, 200);
        EXPECT_LT(read, size / 4) << read << " of " << size << " bytes read";

        const Listed listed = listed_in(body_of(playlist));
        EXPECT_EQ((*opened)["info"]["segments"].get<size_t>(), listed.names.size());
        EXPECT_NEAR(listed.duration, c.length, 1.0);
        for (const std::string& name :
             {std::string("0.m4s"), listed.names[listed.names.size() / 2], listed.names.back()}) {
            SCOPED_TRACE(name);
            const std::string segment = body_of(get(target(key, name)));
            ASSERT_GT(segment.size(), 8u);
            EXPECT_EQ(segment.substr(4, 4), "moof");
        }
    }
}

// A stream whose picture stops after its start (its sound runs on): the
// sparse read finds no picture at its places and hands over to the full
// read once it has read its bound (48 MiB), not many times that; also where
// a muxer pads the stream to a constant rate, so that few packets take many
// bytes.
TEST_F(Playback, SparseReadKeepsToItsBound) {
    struct Case {
        const char* name;
        double seconds;
        const char* padding;
    };
    for (const Case& c : {Case{"stops.ts", 520, ""}, Case{"stops-padded.ts", 60, "-muxrate 24M "}}) {
        SCOPED_TRACE(c.name);
        const fs::path clip = folder / c.name;
        ffmpeg(fmt::format("-f lavfi -i testsrc2=size=320x180:rate=25:duration=2 -f lavfi -i "
                           "sine=frequency=440:sample_rate=48000:duration={} -map 0:v -map 1:a -c:v libx264 -threads 1 "
                           "-preset ultrafast -c:a ac3 -b:a 640k {}-f mpegts '{}'",
                           c.seconds, c.padding, clip.string()));
        const int64_t size = int64_t(fs::file_size(clip));
        const int64_t before = bytes_read_so_far();
        auto opened = play_open(clip.string());
        ASSERT_TRUE(opened) << opened.error();
        const int64_t read = bytes_read_so_far() - before;
        // The opening's own probes, the bound, and the full read.
        EXPECT_LT(read, (int64_t(16) << 20) + (int64_t(48) << 20) + size) << read << " bytes read";
        EXPECT_NEAR((*opened)["info"]["duration_s"].get<double>(), c.seconds, 0.1);
    }
}

// Recordings joined with cat: by the dozen (1 to 5 s each), by the hundred
// (copies of one of 1.2 s), and two whose stamps overlap by three pictures
// far from where the sparse read looks (the second made just before the
// first ended). Each lists its whole length and plays every picture.
TEST_F(Playback, JoinedRecordingsPlayWhole) {
    std::vector<fs::path> shorts;
    for (int seconds = 1; seconds <= 5; ++seconds) {
        shorts.push_back(folder / fmt::format("short-{}.ts", seconds));
        ffmpeg(fmt::format("-f lavfi -i testsrc2=size=320x180:rate=25:duration={0} "
                           "-f lavfi -i sine=frequency=440:sample_rate=48000:duration={0} -map 0:v -map 1:a "
                           "-c:v libx264 -threads 1 -preset veryfast -b:v 1M -pix_fmt yuv420p -c:a aac -b:a 64k "
                           "-f mpegts '{1}'",
                           seconds, shorts.back().string()));
    }
    const std::vector<int> order = {3, 1, 4, 1, 5, 2, 2, 5, 3, 4, 1, 3, 5, 4, 2, 1, 4, 5, 3, 2,
                                    5, 1, 2, 4, 3, 3, 4, 1, 5, 2, 4, 2, 1, 5, 3, 1, 3, 4, 2, 5};
    std::vector<fs::path> dozens;
    for (int seconds : order) dozens.push_back(shorts[size_t(seconds - 1)]);
    joined_with_cat(dozens, folder / "dozens.ts");

    const fs::path one = folder / "one.ts";
    ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=25:duration=1.2 -f lavfi -i sine=frequency=440:sample_rate=48000:"
           "duration=1.2 -map 0:v -map 1:a -c:v libx264 -threads 1 -preset veryfast -b:v 2M -pix_fmt yuv420p "
           "-c:a aac -f mpegts '" + one.string() + "'");
    joined_with_cat(std::vector<fs::path>(224, one), folder / "hundreds.ts");

    // A minute each; the second's stamps start two pictures before the first's last.
    const fs::path ten = folder / "ten.ts";
    noise_recording(ten, 10, "2M", "320x180");
    const fs::path first = folder / "first.ts";
    const fs::path second = folder / "second.ts";
    ffmpeg("-stream_loop 5 -i '" + ten.string() + "' -c copy -f mpegts '" + first.string() + "'");
    ffmpeg("-stream_loop 5 -i '" + ten.string() + "' -c copy -output_ts_offset 59.88 -f mpegts '" + second.string() +
           "'");
    joined_with_cat({first, second}, folder / "overlap.ts");

    // The whole length: the pictures' one after another, and for each
    // recording up to a twentieth of a second where its sound runs on past them.
    struct Case {
        const char* file;
        double pictures_s;
        int recordings;
    };
    const double dozens_s = std::accumulate(order.begin(), order.end(), 0.0);
    for (const Case& c : {Case{"dozens.ts", dozens_s, 40}, Case{"hundreds.ts", 224 * 1.2, 224},
                          Case{"overlap.ts", 119.88, 2}}) {
        SCOPED_TRACE(c.file);
        const std::string path = (folder / c.file).string();
        const Played played = expect_every_picture_played(path, path, folder, target);
        EXPECT_NEAR(played.duration, c.pictures_s, 0.05 * c.recordings);
    }
}

// Recordings joined with cat whose stamps the sparse read may misjudge play
// on the full read's time line, every picture and every sound sample once:
// a recording whose bitrate swings 16:1 overlapped by the next by 5, 10 and
// 20 s (two padded recordings of one channel), event clips of 1.2 s whose
// clock jumps 30 s ahead after every 8, copies whose stamps go back 300
// pictures after every 8, a steady recording overlapped by 3 s, and copies
// that overlap across the 33-bit turn of the stamps.
TEST_F(Playback, JoinedRecordingsPlayOnTheFullReadsTimeLine) {
    const fs::path high = folder / "swing-high.ts";
    const fs::path low = folder / "swing-low.ts";
    noise_recording(high, 20, "1600k", "320x180");
    noise_recording(low, 30, "100k", "320x180");
    const fs::path swinging = folder / "swinging.ts";
    copied_one_after_another({high, low, high, low, high, low}, swinging);
    const fs::path steady = folder / "steady-source.ts";
    noise_recording(steady, 60, "1M", "320x180");

    const fs::path event = folder / "event.ts";
    ffmpeg("-f lavfi -i testsrc2=size=320x180:rate=25:duration=1.2 -f lavfi -i sine=frequency=440:sample_rate=48000:"
           "duration=1.2 -map 0:v -map 1:a -c:v libx264 -threads 1 -preset veryfast -b:v 300k -pix_fmt yuv420p "
           "-c:a aac -b:a 64k -f mpegts '" + event.string() + "'");
    const fs::path take = folder / "take.ts";
    ffmpeg("-f lavfi -i testsrc2=size=160x90:rate=25:duration=16 -f lavfi -i sine=frequency=440:sample_rate=48000:"
           "duration=16 -map 0:v -map 1:a -c:v libx264 -threads 1 -preset veryfast -g 25 -pix_fmt yuv420p "
           "-c:a aac -b:a 64k -f mpegts '" + take.string() + "'");
    std::vector<double> jumping, stepping;
    for (int k = 0; k < 48; ++k) jumping.push_back(1.2 * k + 30.0 * (k / 8));
    for (int k = 0; k < 24; ++k) stepping.push_back(16.0 * k - 12.0 * (k / 8));
    const double turn = double(int64_t(1) << 33) / 90000;

    for (int overlap : {5, 10, 20}) overlapping(swinging, 80, overlap, folder / fmt::format("swing-{}.ts", overlap));
    copies_with_stamps(event, jumping, folder / "jumping.ts");
    copies_with_stamps(take, stepping, folder / "stepping.ts");
    overlapping(steady, 32, 3, folder / "steady-3.ts");
    copies_with_stamps(take, {turn - 30, turn - 18, turn - 6, turn + 6}, folder / "turning.ts");

    for (const char* name :
         {"swing-5.ts", "swing-10.ts", "swing-20.ts", "jumping.ts", "stepping.ts", "steady-3.ts", "turning.ts"}) {
        SCOPED_TRACE(name);
        const fs::path path = folder / name;
        const Played played = expect_every_picture_played(path.string(), path.string(), folder, target);
        EXPECT_EQ(testing_served::sound_samples(played.served), testing_served::sound_samples(path));
        EXPECT_NEAR(played.duration, full_read_length(path), played.segment_s);
    }
}

// A recording appended to a file while it plays is no part of it: the
// segments hold what the file held when it was opened (the last one read
// to the end of the file).
TEST_F(Playback, RecordingAppendedWhileOpenIsNotPlayed) {
    const fs::path clip = folder / "growing.ts";
    fs::copy_file(fixture(".rec-0.ts"), clip, fs::copy_options::overwrite_existing);
    const fs::path before = folder / "before.ts";
    fs::copy_file(clip, before, fs::copy_options::overwrite_existing);
    const Played played = expect_every_picture_played(clip.string(), before.string(), folder, target, [&] {
        std::ofstream(clip, std::ios::binary | std::ios::app)
            << std::ifstream(fixture(".rec-100.ts"), std::ios::binary).rdbuf();
    });
    EXPECT_EQ(played.listed, "0.m4s 1.m4s");
}

// Recordings of another device joined at the end of one, whose muxer chose
// other PIDs: info says that the part in them does not play, and the part
// before plays whole; met as the file is opened (a short first part) or
// only later. A file of one recording says nothing of the kind. Where only
// the sound goes on in another PID, the pictures play on, every one, and
// info says that the sound stops.
TEST_F(Playback, StreamsOfOtherPidsAreNamed) {
    const fs::path other = folder / "other-pids.ts";
    ffmpeg("-i '" + fixture(".rec-100.ts") + "' -c copy -mpegts_start_pid 0x300 -f mpegts '" + other.string() + "'");
    const fs::path longer = folder / "longer.ts";
    ffmpeg("-i '" + fixture("long.m2ts") + "' -c copy -f mpegts '" + longer.string() + "'");
    for (const fs::path& first : {fs::path(fixture(".rec-0.ts")), longer}) {
        SCOPED_TRACE(first.filename());
        const fs::path joined = folder / "pids.ts";
        joined_with_cat({first, other}, joined);
        const Played played = expect_every_picture_played(joined.string(), first.string(), folder, target);
        EXPECT_TRUE(played.note.is_string()) << played.note;
        const Played alone = expect_every_picture_played(first.string(), first.string(), folder, target);
        EXPECT_EQ(alone.note, nullptr);
        EXPECT_NEAR(played.duration, alone.duration, 0.001);
    }
    const fs::path other_sound = folder / "other-sound-pid.ts";
    ffmpeg("-i '" + fixture(".rec-100.ts") + "' -c copy -streamid 0:0x100 -streamid 1:0x150 -f mpegts '" +
           other_sound.string() + "'");
    const fs::path joined = folder / "sound-pid.ts";
    joined_with_cat({longer, other_sound}, joined);
    const Played played = expect_every_picture_played(joined.string(), joined.string(), folder, target);
    EXPECT_TRUE(played.note.is_string()) << played.note;
}

// A file cut short after it was opened no longer holds what was listed:
// its playlist fails with the read's error.
TEST_F(Playback, PlaylistOfAFileCutShortFails) {
    const fs::path clip = folder / "cut.ts";
    fs::copy_file(fixture("threejoined.ts"), clip, fs::copy_options::overwrite_existing);
    auto opened = play_open(clip.string());
    ASSERT_TRUE(opened) << opened.error();
    fs::resize_file(clip, fs::file_size(clip) / 3);
    EXPECT_EQ(get(target((*opened)["key"], "index.m3u8")),
              text_reply("500 Internal Server Error", "reading the file: the file got shorter while it was read"));
}

// Recordings joined by the thousand (0.2 s each, every picture a key): the
// sparse read gives way to the whole file's, and all are listed, one after
// another.
TEST_F(Playback, ManyJoinedRecordingsPlayOneAfterAnother) {
    const fs::path part = folder / "short.ts";
    testing_media::run_output("/usr/bin/ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=32x32:rate=25:duration=0.2 "
                              "-c:v libx264 -g 1 -threads 1 -pix_fmt yuv420p -f mpegts '" + part.string() + "'");
    const fs::path joined = folder / "many.ts";
    {
        std::ifstream in(part, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream out(joined, std::ios::binary);
        for (int k = 0; k < 3000; ++k) out << bytes;
    }
    auto opened = play_open(joined.string());
    ASSERT_TRUE(opened) << opened.error();
    const Listed listed = listed_in(body_of(get(target((*opened)["key"], "index.m3u8"))));
    EXPECT_EQ(listed.names.size(), 300u);
    EXPECT_NEAR(listed.duration, 600.0, 0.05);
    EXPECT_NEAR((*opened)["info"]["duration_s"].get<double>(), listed.duration, 0.15);
    const std::string last = body_of(get(target((*opened)["key"], "299.m4s")));
    EXPECT_EQ(testing_boxes::parse_segment(engine::ByteSpan(reinterpret_cast<const uint8_t*>(last.data()), last.size()))
                  .tracks.at(0).durations.size(),
              50u);
}

// An exception on a clip's engine thread fails that request only: the
// segment answers 500 with the text, and the thread goes on serving.
TEST_F(Playback, ThrowingEngineThreadAnswersItsText) {
    auto opened = play_open(fixture("clip.mp4"));
    ASSERT_TRUE(opened) << opened.error();
    std::string key = (*opened)["key"];
    {
        testing_memory::FailingAllocations out_of_memory(8 << 10);  // the key picture's bytes
        EXPECT_EQ(get(target(key, "1.m4s")), text_reply("500 Internal Server Error", "std::bad_alloc"));
    }
    std::string segment = get(target(key, "1.m4s"));
    EXPECT_TRUE(segment.starts_with("HTTP/1.1 200 OK\r\n")) << segment.substr(0, 200);
    EXPECT_EQ(body_of(segment).substr(4, 4), "moof");
}

TEST_F(Playback, KeepsTheSixteenMostRecentClips) {
    auto first = play_open(fixture("stereo_lr.wav"), "stereo", "reverse");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["info"]["audio"][0]["carried_as"], "stereo");
    std::string first_key = (*first)["key"];
    std::vector<std::string> later;
    for (int k = 0; k < 16; ++k) {
        auto opened = play_open(fixture("stereo_lr.wav"));
        ASSERT_TRUE(opened) << opened.error();
        later.push_back((*opened)["key"]);
    }
    EXPECT_EQ(playback_clip_keys(), later);
    EXPECT_EQ(get(target(first_key, "index.m3u8")), text_reply("404 Not Found", "that clip is no longer open"));
    EXPECT_NE(later[0], later[1]);
    EXPECT_TRUE(get(target(later[0], "0.m4s")).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(Playback, GivesNoUrlBeforeTheServerIsUp) {
    set_media_base("");
    auto opened = play_open(fixture("clip.mp4"));
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["url"], "");
    EXPECT_EQ((*opened)["key"].get<std::string>().size(), 32u);
}

}  // namespace
}  // namespace app
