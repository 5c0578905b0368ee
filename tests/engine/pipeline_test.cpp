// A round trip through the building blocks: read, decode, scale, encode, write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "engine/codecs.h"
#include "engine/media_io.h"
#include "engine/scalers.h"
#include "engine/transcode.h"
#include "media_fixture.h"

namespace {

using testing_media::fixture;
using testing_media::run_output;

// The folder carries the process id, so concurrent test runs keep apart; it is created again on
// every call, so callers need no setup.
std::string temp_path(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("qf-pipeline-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

// Decodes the first picture stream, scales to 320x180 and encodes it.
struct Pictures {
    // One encoded packet per picture is expected once the encoder is flushed.
    std::vector<engine::EncodedPacket> packets;
    // Counts pictures sent to the encoder, and is also used as each picture's pts.
    int decoded = 0;
};
// Packets of other streams are skipped. Each decoded picture is scaled to 320x180 in the encoder's
// pixel format, stamped with its index and encoded, with the first one forced to be a key.
// Failures are recorded as test expectations rather than stopping the read, so a partial result
// can come back.
Pictures transcode_pictures(const std::string& path, engine::VideoEncoder& encoder) {
    Pictures out;
    auto input = engine::open_media_input(path);
    EXPECT_TRUE(input);
    if (!input) return out;
    int index = av_find_best_stream(input->get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVStream* stream = input->get()->streams[index];
    auto decoder = engine::open_video_decoder(stream->codecpar, stream->time_base.num, stream->time_base.den, false);
    EXPECT_TRUE(decoder);
    engine::CpuScaler scaler = engine::make_cpu_scaler(320, 180, encoder.pixel_format);
    auto on_picture = [&](AVFrame* picture) -> common::Result<void> {
        AVFrame* scaled = TRY(engine::scale_picture_cpu(scaler, *picture));
        scaled->pts = out.decoded;
        TRY(engine::encode_frame(encoder, scaled, out.decoded == 0, out.packets));
        ++out.decoded;
        return {};
    };
    for (;;) {
        auto packet = engine::read_packet(*input);
        EXPECT_TRUE(packet) << packet.error();
        if (!packet || !*packet) break;
        if ((*packet)->stream_index != index) continue;
        auto decoded = engine::decode_packet(*decoder, engine::view_of(**packet), on_picture);
        EXPECT_TRUE(decoded) << decoded.error();
    }
    // Decoding with no packet drains the pictures the decoder still holds; encoding a null frame
    // then flushes the encoder, which the later packet-count check depends on.
    EXPECT_TRUE(engine::decode_packet(*decoder, std::nullopt, on_picture));
    EXPECT_TRUE(engine::encode_frame(encoder, nullptr, false, out.packets));
    return out;
}

TEST(Pipeline, RoundTripWritesAFastStartMp4) {
    for (const std::string name : {"clip.mp4", "damaged.m2ts"}) {
        SCOPED_TRACE(name);
        auto chosen = engine::choose_video_encoder(false, false);
        ASSERT_TRUE(chosen) << chosen.error();
        // The keyint of 25 is what the key-flag pattern checked at the end relies on.
        auto video = engine::open_video_encoder({.name = *chosen, .kbps = 600, .keyint = 25}, 320, 180, 1, 25, 25, 1);
        ASSERT_TRUE(video) << video.error();
        Pictures pictures = transcode_pictures(fixture(name), *video);
        ASSERT_GT(pictures.decoded, 50);
        ASSERT_EQ(pictures.packets.size(), size_t(pictures.decoded));

        auto sound = engine::open_sound_encoder(engine::choose_sound_encoder(), 128000);
        ASSERT_TRUE(sound) << sound.error();
        // Two channels of 2500 samples each, a quiet sine on both.
        engine::SampleLists lists(2, std::vector<float>(2500));
        for (size_t i = 0; i < 2500; ++i) lists[0][i] = lists[1][i] = 0.5f * std::sin(float(i) * 0.05f);
        std::vector<engine::EncodedPacket> sound_packets;
        ASSERT_TRUE(engine::encode_sound(*sound, lists, false, sound_packets));
        // Without the end flag, only whole 1024-sample frames are sent and the rest stays in the
        // lists: 2500 - 2*1024 = 452.
        EXPECT_EQ(sound->samples_sent, 2048);  // two frames of 1024
        EXPECT_EQ(lists[0].size(), 452u);
        EXPECT_EQ(lists[1].size(), 452u);
        // With the end flag, the 452 samples left go out as a short frame and the lists are
        // emptied.
        ASSERT_TRUE(engine::encode_sound(*sound, lists, true, sound_packets));
        EXPECT_EQ(sound->samples_sent, 2500);  // a 452-sample frame, then the end
        EXPECT_TRUE(lists[0].empty());

        std::string path = temp_path("round-trip.mp4");
        auto output = engine::create_media_output(path);
        ASSERT_TRUE(output) << output.error();
        auto v = engine::add_encoder_stream(output->get(), video->context.get(), {{"handler_name", "Picture"}});
        auto a = engine::add_encoder_stream(output->get(), sound->context.get(), {});
        ASSERT_TRUE(v && a);
        ASSERT_TRUE(engine::write_media_header(*output, std::nullopt));
        for (const auto& p : pictures.packets) ASSERT_TRUE(engine::write_media_packet(*output, *v, p, 1, 25, 1));
        for (const auto& p : sound_packets) ASSERT_TRUE(engine::write_media_packet(*output, *a, p, 1, 48000, 1024));
        auto finished = engine::finish_media_output(std::move(*output));
        ASSERT_TRUE(finished) << finished.error();

        std::ifstream file(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_NE(bytes.find("moov"), std::string::npos);
        // The index atom sitting ahead of the media data shows the file was written for fast
        // start.
        EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));  // +faststart

        std::string streams = run_output("ffprobe -v error -show_entries stream=codec_name,nb_frames -of csv=p=0 '" +
                                         path + "'");
        EXPECT_EQ(streams, "h264," + std::to_string(pictures.decoded) + "\naac," +
                               std::to_string(sound_packets.size()) + "\n");
        // 2500 samples plus 1024 of priming make 3524, which needs four packets of 1024.
        EXPECT_EQ(sound_packets.size(), 4u);  // 2500 samples after the encoder's 1024 of priming
        // One key picture every 25, the first one forced.
        std::string flags = run_output("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '" +
                                       path + "' | cut -c1 | tr -d '\\n'");
        std::string expected;
        // The expected pattern is K at pictures 0, 25, 50 and so on, with '_' everywhere else.
        for (int i = 0; i < pictures.decoded; ++i) expected += i % 25 == 0 ? 'K' : '_';
        EXPECT_EQ(flags, expected);
    }
}

TEST(Pipeline, OutputRules) {
    // Finishing before the header only closes the file.
    std::string path = temp_path("no-header.mp4");
    auto output = engine::create_media_output(path);
    ASSERT_TRUE(output) << output.error();

    // HEVC streams are tagged hvc1; H.264 keeps FFmpeg's default tag (none yet).
    for (AVCodecID id : {AV_CODEC_ID_HEVC, AV_CODEC_ID_H264}) {
        // A bare context holding only the codec, size and time base is enough to add a stream.
        engine::CodecContextPtr encoder(avcodec_alloc_context3(nullptr));
        encoder->codec_type = AVMEDIA_TYPE_VIDEO;
        encoder->codec_id = id;
        encoder->width = 320;
        encoder->height = 180;
        encoder->time_base = AVRational{1, 25};
        auto index = engine::add_encoder_stream(output->get(), encoder.get(), {});
        ASSERT_TRUE(index);
        EXPECT_EQ(output->get()->streams[*index]->codecpar->codec_tag,
                  id == AV_CODEC_ID_HEVC ? MKTAG('h', 'v', 'c', '1') : 0u);
    }
    EXPECT_TRUE(engine::finish_media_output(std::move(*output)));
    // With no header written, the file stays at zero bytes.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    auto nowhere = engine::create_media_output("/nonexistent-folder/x.mp4");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "creating the file: No such file or directory");

    struct Case {
        uint32_t tracks;
        std::vector<uint32_t> given;
        uint32_t fallback;
        std::vector<uint32_t> positions;
    };
    // With no given positions, the expected results are the fallback held to the last track, or 0
    // when there are no tracks; a given list comes back unchanged.
    const Case cases[] = {{1, {}, 1, {0}}, {2, {}, 1, {1}}, {0, {}, 1, {0}}, {3, {2, 0}, 1, {2, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tracks);
        EXPECT_EQ(engine::side_track_positions(c.tracks, c.given, c.fallback), c.positions);
    }
}

TEST(Pipeline, ErrorTextsAreReadable) {
    EXPECT_EQ(engine::ffmpeg_error_text(AVERROR_INVALIDDATA), "Invalid data found when processing input");
    // The AC-3 and AAC decoders' own codes for a damaged frame header, which
    // av_strerror does not know.
    EXPECT_EQ(engine::ffmpeg_error_text(-0x1030c0a), "Invalid data found when processing input (decoder code -16976906)");
    EXPECT_EQ(engine::ffmpeg_error_text(-0x6030c0a), "Invalid data found when processing input (decoder code -100862986)");
    // A code that is not known gets a generic text carrying the number.
    EXPECT_EQ(engine::ffmpeg_error_text(-123456789), "FFmpeg error -123456789");
}

TEST(Pipeline, InputsAreRegularFilesOpenedWithoutWaiting) {
    // A named pipe would hold the job for ever, a device would be read for ever.
    std::string pipe = temp_path("pipe.mxf"), folder = temp_path("folder.mxf"), device = temp_path("zero.mxf");
    std::filesystem::remove(pipe);
    std::filesystem::remove(device);
    // Opening a FIFO for reading blocks until a writer appears, so the regular-file check has to
    // hold without waiting.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_directories(folder);
    // The link resolves to a character device, which is rejected with the same message as the pipe
    // and the folder.
    std::filesystem::create_symlink("/dev/zero", device);
    for (const auto& path : {pipe, folder, device}) {
        SCOPED_TRACE(path);
        auto input = engine::open_media_input(path);
        ASSERT_FALSE(input);
        EXPECT_EQ(input.error(), "not a regular file");
    }
    auto missing = engine::open_media_input(temp_path("missing.mxf"));
    ASSERT_FALSE(missing);
    // A missing path gives only the system's text, with no prefix.
    EXPECT_EQ(missing.error(), "No such file or directory");
    // A link to a clip is followed, and the name still guides probing.
    std::string link = temp_path("link.m2ts");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(fixture("camera.m2ts"), link);
    auto input = engine::open_media_input(link);
    ASSERT_TRUE(input) << input.error();
    // The link keeps the .m2ts name, and the format found is MPEG-TS.
    EXPECT_STREQ(input->get()->iformat->name, "mpegts");
}

TEST(Pipeline, SixteenBitSoundIsClamped) {
    auto encoder = engine::open_sound_encoder("pcm_s16le", 1536000);
    ASSERT_TRUE(encoder) << encoder.error();
    // Interleaved output runs L0, R0, L1, R1: 1.5 and -2.0 clamp to 32767 and -32767, 0.5 becomes
    // 16383, and -1.0 becomes -32767.
    engine::SampleLists lists{{1.5f, 0.5f}, {-2.0f, -1.0f}};
    std::vector<engine::EncodedPacket> packets;
    ASSERT_TRUE(engine::encode_sound(*encoder, lists, true, packets));
    ASSERT_EQ(packets.size(), 1u);
    // Two samples times two channels times two bytes gives 8.
    ASSERT_EQ(packets[0].data.size(), 8u);
    const auto* samples = reinterpret_cast<const int16_t*>(packets[0].data.data());
    EXPECT_EQ(samples[0], 32767);
    EXPECT_EQ(samples[1], -32767);
    EXPECT_EQ(samples[2], 16383);
    EXPECT_EQ(samples[3], -32767);
    EXPECT_TRUE(packets[0].key);
}

}  // namespace
