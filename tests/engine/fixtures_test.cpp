// Every media fixture opens and decodes with the linked FFmpeg build.
#include <gtest/gtest.h>

#include <map>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "engine/ffmpeg.h"

namespace {

// Decodes packets until every stream gave a frame; returns frames per stream.
std::map<int, int> decode_some(const std::string& path) {
    std::map<int, int> frames;
    AVFormatContext* fmt = nullptr;
    // A file that fails to open gives an empty map, so the caller's stream count fails instead of
    // crashing on a null context.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return frames;
    avformat_find_stream_info(fmt, nullptr);
    std::map<int, AVCodecContext*> decoders;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVCodecParameters* par = fmt->streams[i]->codecpar;
        // Only video and audio streams are counted, so for camera.mxf the expected 3 counts only
        // those; data or timecode streams are ignored.
        if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        // A stream with no decoder gets no entry at all and shows up only as a wrong stream count.
        if (!codec) continue;
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(ctx, par);
        if (avcodec_open2(ctx, codec, nullptr) == 0) decoders[static_cast<int>(i)] = ctx;
        // A stream whose decoder failed to open still gets an entry at zero, so it fails the
        // per-stream frame check instead of disappearing.
        frames[static_cast<int>(i)] = 0;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Reading stops after 400 packets, which bounds the time spent on long fixtures.
    for (int n = 0; n < 400 && av_read_frame(fmt, pkt) >= 0; ++n) {
        auto it = decoders.find(pkt->stream_index);
        // A packet the decoder refuses is dropped; no frames are drained for it.
        if (it != decoders.end() && avcodec_send_packet(it->second, pkt) == 0) {
            while (avcodec_receive_frame(it->second, frame) == 0) ++frames[pkt->stream_index];
        }
        // Unreferencing lets av_read_frame reuse the same packet.
        av_packet_unref(pkt);
    }
    for (auto& [index, ctx] : decoders) {
        // A null packet flushes the decoder, releasing frames held back by decode delay so short
        // files still count them.
        avcodec_send_packet(ctx, nullptr);
        while (avcodec_receive_frame(ctx, frame) == 0) ++frames[index];
        avcodec_free_context(&ctx);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return frames;
}

TEST(MediaFixtures, EveryFixtureDecodesEveryStream) {
    engine::ensure_ffmpeg_started();
    const std::map<std::string, size_t> streams{
        {"camera.mxf", 3}, {"camera.m2ts", 2}, {"camera.mov", 2}, {"clip.mp4", 2},
        // Camera formats and the playback formats of the LGPL decoders and parsers.
        {"hdv.m2t", 2}, {"dv.mxf", 2}, {"mpeg4_mp3.mov", 2}, {"vp9_opus.mkv", 2}, {"flac.mkv", 2},
        {"alac.mov", 2}};
    for (const auto& [name, count] : streams) {
        SCOPED_TRACE(name);
        std::map<int, int> frames = decode_some(std::string(QF_FIXTURE_DIR) + "/" + name);
        // The map has one key per video or audio stream that has a decoder.
        EXPECT_EQ(frames.size(), count);
        for (auto [index, n] : frames) EXPECT_GT(n, 0) << "stream " << index;
    }
}

}  // namespace
