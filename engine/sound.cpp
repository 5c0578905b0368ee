/*
 * Decodes one chosen sound track of a media file and passes its samples to a sink as each packet
 * is decoded. All other streams are discarded, so the demuxer skips them. A final flush with no
 * packet drains the decoder and marks the last delivery. Progress is worked out from packet
 * timestamps against the container's start and duration.
 */
#include "engine/sound.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "common/text.h"
#include "engine/codecs.h"
#include "engine/ffmpeg.h"
#include "engine/media_io.h"
#include "engine/transcode.h"

namespace engine {

common::Result<double> decode_sound_track(const std::string& path, const SoundOptions& options,
                                          const std::atomic<bool>& stop, const SoundProgress& progress,
                                          const SampleSink& sink) {
    ensure_ffmpeg_started();
    auto opened = open_media_input(path);
    // A path that is not valid UTF-8 is shown in the error with its bad bytes replaced.
    if (!opened) return common::fail(common::lossy_utf8(path), opened.error());
    MediaInput input = std::move(*opened);
    AVFormatContext* format = input.get();

    std::vector<AVStream*> sounds;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) sounds.push_back(format->streams[i]);
    }
    // Tracks count sound streams only, from 0; the message counts from 1, so track 2 in a file
    // with two tracks reads "there is no track 3".
    if (options.track >= sounds.size()) {
        return common::fail(fmt::format("this file has {} sound tracks; there is no track {}", sounds.size(),
                                        options.track + 1));
    }
    // Container times are in microseconds; a duration of 0 or below counts as unknown, which also
    // turns progress reports off.
    const double duration = format->duration > 0 ? double(format->duration) / 1'000'000.0 : 0.0;
    // Progress counts from the clip's start: transport streams start at 1.4 s or later.
    const double start = format->start_time != AV_NOPTS_VALUE ? double(format->start_time) / 1'000'000.0 : 0.0;
    AVStream* stream = sounds[options.track];
    SoundDecoder decoder = TRY(open_sound_decoder(stream->codecpar, stream->time_base.num, stream->time_base.den,
                                                  int(options.rate), options.channel));
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i] != stream) format->streams[i]->discard = AVDISCARD_ALL;
    }

    // Only one list is used; it is handed to the sink after each packet, and the sink must empty
    // it.
    SampleLists lists(1);
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_report = Clock::now();
    const double seconds_per_tick = av_q2d(stream->time_base);
    if (stop.load()) return common::fail("stopped");
    for (;;) {
        std::optional<OwnedPacket> packet = TRY(read_packet(input));
        if (!packet) {
            TRY(decode_sound_packet(decoder, std::nullopt, lists));
            TRY(sink(lists[0], true));
            progress(1.0);
            return duration;
        }
        if (packet->stream_index == stream->index) {
            TRY(decode_sound_packet(decoder, view_of(*packet), lists));
            TRY(sink(lists[0], false));
            Clock::time_point now = Clock::now();
            if (duration > 0 && now - last_report >= std::chrono::milliseconds(201)) {
                // Example: with a time base of 1/90000, pts 216000 is 2.4 s; with a start of 1.4 s
                // and a duration of 10 s, that gives 0.1.
                double done = (double(packet->pts) * seconds_per_tick - start) / duration;
                progress(std::clamp(done, 0.0, 1.0));
                last_report = now;
            }
        }
        if (stop.load()) return common::fail("stopped");
    }
}

}  // namespace engine
