/*
 * Probes a camera file and its proxy with FFmpeg into MediaFacts, compares the two and turns each
 * difference into a sentence the page can show. check_proxy probes both paths, then
 * compare_media_facts judges them: frame counts may differ by one, rates must match unless a
 * variable rate or joined recording makes the picture lengths agree within 0.2 s, audio channel
 * lists must be equal, and a source timecode must reappear. The optional PicturesRead for the
 * source supplies a counted frame total when the container has no stored count. to_json turns
 * facts and checks into objects.
 */
#include "engine/proxy_check.h"

#include <cmath>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <nlohmann/json.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include "common/text.h"
#include "engine/ffmpeg.h"
#include "engine/media_io.h"

namespace engine {
namespace {

// Rate times seconds, rounded; a zero denominator or NaN gives 0. Example: 30000/1001 over 10 s
// gives round(299.7) = 300.
int64_t frames_from_rate(AVRational rate, double seconds) {
    double per_second = rate.den != 0 ? double(rate.num) / double(rate.den) : 0.0;
    double frames = std::round(per_second * seconds);
    if (std::isnan(frames)) return 0;
    // 9.2233720368547758e18 is 2^63, so clamping here keeps the cast below inside int64 range.
    if (frames >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (frames <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(frames);
}

double rate_of(const MediaFacts& facts) {
    return facts.fps_den != 0 ? double(facts.fps_num) / double(facts.fps_den) : 0.0;
}

// Pictures at a variable rate have no one rate: their average depends on how
// long each file counts the last picture. Nor have joined recordings whose
// pictures pause between them (a first picture shorter than its sound): the
// proxy keeps the pause, which lowers its average. Such averages pass when the
// lengths they give the pictures differ by less than this.
constexpr double variable_rate_seconds = 0.2;

// Rates within 0.001 agree. Otherwise only a variable-rate or joined source with both rates
// positive gets a second test on length. Example: source 250 frames at 25 fps is 10.0 s; proxy 299
// frames at 29.97 is about 9.977 s, 0.023 s apart, so they pass.
bool rates_differ(const MediaFacts& source, const MediaFacts& proxy) {
    const double a = rate_of(source);
    const double b = rate_of(proxy);
    if (std::fabs(a - b) <= 0.001) return false;
    if (!(source.variable_rate || source.joined_seconds) || a <= 0 || b <= 0) return true;
    // A joined recording's measured seconds take the place of frames divided by the rate.
    const double source_seconds = source.joined_seconds.value_or(double(source.frames) / a);
    return std::fabs(source_seconds - double(proxy.frames) / b) >= variable_rate_seconds;
}

std::string list_text(const std::vector<uint32_t>& list) { return fmt::format("[{}]", fmt::join(list, ", ")); }

}  // namespace

common::Result<MediaFacts> probe_media_facts(const std::string& path, std::optional<PicturesRead> read) {
    ensure_ffmpeg_started();
    auto opened = open_media_input(path);
    if (!opened) return common::fail(common::lossy_utf8(path), opened.error());
    AVFormatContext* format = opened->get();

    MediaFacts facts;
    // The container duration is in microseconds; unknown or non-positive gives 0.
    facts.seconds = format->duration > 0 ? double(format->duration) / 1'000'000.0 : 0.0;
    // The container's timecode wins; otherwise the first stream that carries one.
    facts.timecode = ffmpeg_dict_get(format->metadata, "timecode");
    for (unsigned i = 0; i < format->nb_streams && !facts.timecode; ++i) {
        facts.timecode = ffmpeg_dict_get(format->streams[i]->metadata, "timecode");
    }
    bool have_picture = false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        const AVCodecParameters* par = stream->codecpar;
        // Only the first video stream that is not an attached cover picture sets the picture
        // facts. Each audio stream adds its channel count, in stream order.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && !have_picture &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            have_picture = true;
            facts.width = uint32_t(std::max(par->width, 0));
            facts.height = uint32_t(std::max(par->height, 0));
            // The average rate when known, else r_frame_rate.
            AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
            facts.fps_num = rate.num;
            facts.fps_den = rate.den;
            const AVRational base = stream->r_frame_rate;
            facts.variable_rate = stream->avg_frame_rate.num > 0 && base.num > 0 && base.den > 0 &&
                                  std::fabs(av_q2d(stream->avg_frame_rate) - av_q2d(base)) > 0.001;
            // Frame count by preference: the stored count, then the counted read when the format
            // allows timestamp discontinuities, else duration times rate.
            if (stream->nb_frames > 0) {
                facts.frames = stream->nb_frames;
            } else if (read && (format->iformat->flags & AVFMT_TS_DISCONT)) {
                facts.frames = read->count;
                facts.joined_seconds = read->seconds;
            } else {
                // Falls back to the container's seconds when the stream has no duration.
                double seconds = stream->duration > 0 ? double(stream->duration) * av_q2d(stream->time_base)
                                                      : facts.seconds;
                facts.frames = frames_from_rate(rate, seconds);
            }
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            facts.audio.push_back(uint32_t(std::max(par->ch_layout.nb_channels, 0)));
        }
    }
    // A file without a picture fails, so both sides of a comparison always have picture facts.
    if (!have_picture) return common::fail("this file has no picture");
    return facts;
}

ProxyCheck compare_media_facts(MediaFacts source, MediaFacts proxy) {
    ProxyCheck check;
    // Encoders may add or drop one picture at the end: that is allowed.
    uint64_t apart = proxy.frames > source.frames ? uint64_t(proxy.frames) - uint64_t(source.frames)
                                                  : uint64_t(source.frames) - uint64_t(proxy.frames);
    // A gap of 1 passes; 2 or more is reported.
    if (apart >= 2) {
        check.why.push_back(fmt::format("It has {} frames and the camera file has {}.", proxy.frames, source.frames));
    }
    if (rates_differ(source, proxy)) {
        check.why.push_back(fmt::format("Its frame rate is {:.3f} and the camera file's is {:.3f}.", rate_of(proxy),
                                        rate_of(source)));
    }
    // Audio matches only when the track count and each track's channel count are equal in the same
    // order.
    if (proxy.audio != source.audio) {
        check.why.push_back(fmt::format("It has {} audio tracks ({} channels) and the camera file has {} ({}).",
                                        proxy.audio.size(), list_text(proxy.audio), source.audio.size(),
                                        list_text(source.audio)));
    }
    // Timecode is checked only when the source has one; a proxy without one shows "none".
    if (source.timecode && proxy.timecode != source.timecode) {
        check.why.push_back(fmt::format("Its timecode starts at {} and the camera file's at {}.",
                                        proxy.timecode.value_or("none"), *source.timecode));
    }
    // The check passes exactly when no reason was recorded.
    check.ok = check.why.empty();
    check.source = std::move(source);
    check.proxy = std::move(proxy);
    return check;
}

common::Result<ProxyCheck> check_proxy(const std::string& source_path, const std::string& proxy_path,
                                       std::optional<PicturesRead> source_read) {
    MediaFacts source = TRY(probe_media_facts(source_path, source_read));
    MediaFacts proxy = TRY(probe_media_facts(proxy_path));
    return compare_media_facts(std::move(source), std::move(proxy));
}

nlohmann::json to_json(const MediaFacts& facts) {
    nlohmann::json out = nlohmann::json::object();
    out["audio"] = facts.audio;
    out["fps"] = {facts.fps_num, facts.fps_den};
    out["frames"] = facts.frames;
    out["height"] = facts.height;
    // JSON has no NaN or infinity, so a non-finite length is written as null.
    out["seconds"] = std::isfinite(facts.seconds) ? nlohmann::json(facts.seconds) : nlohmann::json(nullptr);
    out["timecode"] = facts.timecode ? nlohmann::json(*facts.timecode) : nlohmann::json(nullptr);
    out["width"] = facts.width;
    return out;
}

nlohmann::json to_json(const ProxyCheck& check) {
    return nlohmann::json{{"ok", check.ok}, {"proxy", to_json(check.proxy)}, {"source", to_json(check.source)},
                          {"why", check.why}};
}

}  // namespace engine
