/*
 * Converts one sound file in-process from a converter-style argument list. parse turns the
 * arguments into a Request, and convert_audio sends "m4af" to to_m4a and every other file format
 * to to_wave. Both paths count the input's sound tracks before opening the output as a JobFile,
 * and they call keep() only as their last step. Decoding runs through decode_sound_track with a
 * sink lambda that handles each batch of float samples as it arrives. The WAVE path writes 16-bit
 * samples after a placeholder header and then rewrites the header with the size. The m4a path
 * feeds an AAC encoder and writes its packets into the media output.
 */
#include "engine/audio_convert.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "common/text.h"
#include "engine/codecs.h"
#include "engine/ffmpeg.h"
#include "engine/job_file.h"
#include "engine/media_io.h"
#include "engine/sound.h"
#include "engine/transcode.h"

namespace engine {
namespace {

// Filled by parse, and any option not given keeps its default. An empty file_format therefore
// reaches to_wave and is refused there as unknown.
struct Request {
    std::string file_format;  // "WAVE" or "m4af"
    std::string data_format;  // "LEI16@16000" or "aac"
    uint32_t channels = 0;    // 0 = as the source
    std::optional<uint32_t> channel;  // from 1
    int64_t bit_rate = 0;
    std::string input;
    std::string output;
};

// Accepts only a whole string of decimal digits that fits in 32 bits. "16000" gives 16000, while
// "", "16k", "-1" and "4294967296" all give nullopt.
std::optional<uint32_t> whole_number(const std::string& text) {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

common::Result<Request> parse(const std::vector<std::string>& args) {
    Request request;
    std::vector<std::string> files;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" or any text not starting with '-' is a file. Every option takes the next
        // argument as its value, even one starting with '-', and a repeated option overwrites the
        // earlier value.
        if (arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        if (i + 1 >= args.size()) return common::fail(fmt::format("option {} needs a value", arg));
        const std::string& value = args[++i];
        if (arg == "-f") {
            request.file_format = value;
        } else if (arg == "-d") {
            request.data_format = value;
        } else if (arg == "-c" || arg == "-m" || arg == "-b") {
            auto number = whole_number(value);
            if (!number) return common::fail(fmt::format("option {}: {} is not a number", arg, value));
            if (arg == "-c") request.channels = *number;
            if (arg == "-m") request.channel = *number;
            if (arg == "-b") request.bit_rate = *number;
        } else {
            return common::fail(fmt::format("unknown option {}", arg));
        }
    }
    if (files.size() != 2) return common::fail("give one input file and one output file");
    request.input = files[0];
    request.output = files[1];
    return request;
}

// The number of audio streams in the input and the sample rate of the first one; first_rate stays
// 0 when there is none or when that stream states no rate.
struct SoundTracks {
    size_t count = 0;
    int first_rate = 0;
};

common::Result<SoundTracks> sound_tracks(const std::string& path) {
    auto input = open_media_input(path);
    if (!input) return common::fail(fmt::format("{}: {}", common::lossy_utf8(path), input.error()));
    SoundTracks tracks;
    AVFormatContext* context = input->get();
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters* parameters = context->streams[i]->codecpar;
        if (parameters->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        // The post-increment tests the old count, so the rate is taken only from the first audio
        // stream in stream order.
        if (tracks.count++ == 0) tracks.first_rate = parameters->sample_rate;
    }
    return tracks;
}

int16_t to_pcm16(float x) {
    if (!(x == x)) return 0;
    return int16_t(std::lrint(std::clamp(x, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
}

// Writes the bytes at offset (buffered pieces of sound, or the header at 0).
common::Result<void> write_at(int fd, const void* data, size_t size, uint64_t offset, const std::string& path) {
    // pwrite may write fewer bytes than asked, so the loop resumes at done. An EINTR is retried,
    // and any other error fails with the errno text.
    for (size_t done = 0; done < size;) {
        ssize_t n = ::pwrite(fd, static_cast<const char*>(data) + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return common::fail(fmt::format("writing {}", common::lossy_utf8(path)), common::os_error_text(errno));
        done += size_t(n);
    }
    return {};
}

// The output, created or emptied but never through a link; it is removed
// again unless the conversion finishes.
common::Result<JobFile> open_output(const std::string& path) {
    auto file = JobFile::open_truncated(path);
    if (!file) return common::fail(fmt::format("creating {}", common::lossy_utf8(path)), file.error());
    return file;
}

// Accepts only "WAVE" with "LEI16@RATE", RATE from 1 to 384000, and a channel count of 0 or 1. The
// output is always mono.
common::Result<void> to_wave(const Request& request) {
    if (request.file_format != "WAVE") return common::fail(fmt::format("unknown file format {}", request.file_format));
    const std::string& data = request.data_format;
    const auto at = data.find('@');
    // With no '@', substr(0, npos) is the whole string and rate stays 0. "LEI16" alone and
    // "LEI16@0" are therefore both refused below.
    const uint32_t rate = at == std::string::npos ? 0 : whole_number(data.substr(at + 1)).value_or(0);
    if (data.substr(0, at) != "LEI16" || rate == 0 || rate > 384000) {
        return common::fail(fmt::format("unsupported data format {}", data));
    }
    if (request.channels > 1) return common::fail(fmt::format("{} channels are not supported", request.channels));

    // Tracks are counted before the output is opened, so an unreadable input never creates an
    // output file.
    const SoundTracks tracks = TRY(sound_tracks(request.input));
    JobFile file = TRY(open_output(request.output));
    // The header written here has a zero data size and only reserves the first 44 bytes. Samples
    // follow from offset 44, and the header is rewritten once the size is known.
    TRY(write_at(file.fd(), wave_header(rate, 1, 0).data(), 44, 0, request.output));
    uint64_t data_bytes = 0;
    // With no sound track the decode is skipped, and the file keeps a header that states 0 data
    // bytes.
    if (tracks.count > 0) {
        SoundOptions options;
        options.rate = rate;
        // A channel of 0 is ignored, which leaves the mixdown; a channel of 1 selects the
        // decoder's channel 0.
        if (request.channel && *request.channel > 0) options.channel = *request.channel - 1;
        // This flag is never set, so the decode is never cancelled, and the progress callback
        // passed below does nothing.
        const std::atomic<bool> never{false};
        std::vector<int16_t> pcm;
        // Each batch is converted to 16-bit, cleared, and written at offset 44 + data_bytes, so
        // batches land back to back. The last flag is not needed because the header is fixed after
        // the decode returns.
        auto sink = [&](std::vector<float>& samples, bool) -> common::Result<void> {
            pcm.resize(samples.size());
            std::transform(samples.begin(), samples.end(), pcm.begin(), to_pcm16);
            samples.clear();
            // Little-endian host: the samples go out as they are.
            TRY(write_at(file.fd(), pcm.data(), pcm.size() * 2, 44 + data_bytes, request.output));
            data_bytes += pcm.size() * 2;
            return {};
        };
        TRY(decode_sound_track(request.input, options, never, [](double) {}, sink));
    }
    // RIFF sizes are 32-bit: a longer file keeps the most that they can say.
    const uint32_t stated = uint32_t(std::min<uint64_t>(data_bytes, 0xFFFFFFFFull - 36));
    // The cap of 0xFFFFFFFF − 36 keeps the RIFF size that wave_header computes, 36 + data_bytes,
    // from wrapping past 32 bits.
    const std::string header = wave_header(rate, 1, stated);
    TRY(write_at(file.fd(), header.data(), header.size(), 0, request.output));
    // keep() runs only after the final header write succeeds. Any earlier TRY return drops the
    // JobFile, which removes the output.
    file.keep();
    return {};
}

// Always encodes mono, at the first track's sample rate (44100 when it states none) and at the
// requested bit rate (64000 when it is 0).
common::Result<void> to_m4a(const Request& request) {
    if (request.data_format != "aac") return common::fail(fmt::format("unsupported data format {}", request.data_format));
    const SoundTracks tracks = TRY(sound_tracks(request.input));
    if (tracks.count == 0) return common::fail(fmt::format("{}: no sound to encode", common::lossy_utf8(request.input)));
    const int rate = tracks.first_rate > 0 ? tracks.first_rate : 44100;
    const int64_t bit_rate = request.bit_rate > 0 ? request.bit_rate : 64000;

    // The encoder opens before the output file, so an encoder failure creates no file.
    SoundEncoder encoder = TRY(open_sound_encoder("aac", bit_rate, rate, 1));
    JobFile file = TRY(open_output(request.output));
    MediaOutput output = TRY(create_media_output(file, "ipod"));
    const int stream = TRY(add_encoder_stream(output.get(), encoder.context.get(), {}));
    TRY(write_media_header(output, std::nullopt));
    const AVRational time_base = encoder.context->time_base;
    // The encoder's frame size, but never below 1024, is passed with the time base to every packet
    // write.
    const int frame = std::max(encoder.context->frame_size, 1024);

    // One sample list for the single channel. The sink appends each decoded batch to it and hands
    // it, with the last flag, to encode_sound; the packets that come back are written and cleared
    // at once.
    SampleLists lists(1);
    std::vector<EncodedPacket> packets;
    auto write_packets = [&]() -> common::Result<void> {
        for (const EncodedPacket& packet : packets) {
            TRY(write_media_packet(output, stream, packet, time_base.num, time_base.den, frame));
        }
        packets.clear();
        return {};
    };
    SoundOptions options;
    options.rate = uint32_t(rate);
    if (request.channel && *request.channel > 0) options.channel = *request.channel - 1;
    const std::atomic<bool> never{false};
    auto sink = [&](std::vector<float>& samples, bool last) -> common::Result<void> {
        lists[0].insert(lists[0].end(), samples.begin(), samples.end());
        samples.clear();
        TRY(encode_sound(encoder, lists, last, packets));
        return write_packets();
    };
    auto decoded = decode_sound_track(request.input, options, never, [](double) {}, sink);
    // On a decode failure the output is closed without being finished, and the decode error is
    // returned unchanged. The unkept JobFile then removes the file.
    if (!decoded) {
        close_media_output(std::move(output));
        return std::unexpected(std::move(decoded).error());
    }
    // Finishing the media output and flushing the file both come before keep(), so a failure in
    // either also removes the output.
    TRY(finish_media_output(std::move(output)));
    if (auto flushed = file.flush(); !flushed) {
        return common::fail(fmt::format("writing {}", common::lossy_utf8(request.output)), flushed.error());
    }
    file.keep();
    return {};
}

}  // namespace

// put writes the low byte first, so put(16000, 4) gives the bytes 0x80 0x3E 0x00 0x00. The fields
// add up to 44 bytes: 4 + 4 + 8 + 4 + 2 + 2 + 4 + 4 + 2 + 2 + 4 + 4.
std::string wave_header(uint32_t rate, uint16_t channels, uint32_t data_bytes) {
    std::string header;
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) header += char((value >> (8 * i)) & 0xFF);
    };
    header += "RIFF";
    put(36 + data_bytes, 4);
    header += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(channels, 2);
    put(rate, 4);
    // Bytes per second for 16-bit samples, for example 16000 × 1 × 2 = 32000, followed by the
    // block size of channels × 2.
    put(rate * channels * 2, 4);
    put(channels * 2, 2);
    put(16, 2);
    header += "data";
    put(data_bytes, 4);
    return header;
}

// FFmpeg is started before parsing, so even a bad argument list starts it.
common::Result<void> convert_audio(const std::vector<std::string>& args) {
    ensure_ffmpeg_started();
    const Request request = TRY(parse(args));
    // A failed conversion leaves no half-written output: the output goes with its JobFile.
    return request.file_format == "m4af" ? to_m4a(request) : to_wave(request);
}

}  // namespace engine
