/*
 * Vets the linked FFmpeg build once per process and reports the result. engine_status caches what
 * check_ffmpeg_build returns. That check sets the log level under call_once, then reads the
 * version, configuration and six licence texts. vet_build refuses a configuration with GPL or
 * non-free options, or any licence text lacking "LGPL". engine_off_error and status_line turn the
 * cached status into a job error or the stderr line. engine_warm_up computes the status early on a
 * thread of its own.
 */
#include "engine/ffmpeg.h"

#include <cstdio>
#include <fmt/format.h>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/text.h"

namespace engine {

void ensure_ffmpeg_started() {
    static std::once_flag started;
    // Concurrent first callers wait here until one of them has set the level.
    std::call_once(started, [] {
        // av_strerror needs no preparation in this FFmpeg; the log level is ours.
        av_log_set_level(AV_LOG_ERROR);
    });
}

BuildFacts read_build_facts() {
    using common::lossy_utf8;
    return BuildFacts{
        .ffmpeg = lossy_utf8(av_version_info()),
        .configuration = lossy_utf8(avcodec_configuration()),
        .licences = {lossy_utf8(avcodec_license()), lossy_utf8(avformat_license()),
                     lossy_utf8(avutil_license()), lossy_utf8(avfilter_license()),
                     lossy_utf8(swscale_license()), lossy_utf8(swresample_license())},
    };
}

EngineStatus vet_build(const BuildFacts& facts) {
    const std::string& config = facts.configuration;
    // Plain substring tests: "--enable-gplv3" counts as GPL too.
    if (config.find("--enable-gpl") != std::string::npos ||
        config.find("--enable-nonfree") != std::string::npos) {
        return std::unexpected(fmt::format(
            "refused: FFmpeg was configured with GPL or non-free parts: {}", config));
    }
    for (const std::string& licence : facts.licences) {
        // For example, "LGPL version 2.1 or later" passes and "GPL version 2 or later" fails.
        if (licence.find("LGPL") == std::string::npos) {
            return std::unexpected(
                fmt::format("refused: an FFmpeg library reports the licence {}", licence));
        }
    }
    // The reported licence is avcodec's, the first in the array.
    return EngineInfo{facts.ffmpeg, facts.licences[0]};
}

EngineStatus check_ffmpeg_build() {
    ensure_ffmpeg_started();
    return vet_build(read_build_facts());
}

const EngineStatus& engine_status() {
    // A function-local static is initialised once, thread-safely; every later call gets the same
    // result, a refusal included, with no retry.
    static const EngineStatus status = []() -> EngineStatus {
        // Any exception, such as a failed allocation while formatting, still leaves the static a
        // refusal rather than propagating.
        try {
            return check_ffmpeg_build();
        } catch (...) {
            return std::unexpected(std::string("refused: the FFmpeg check failed"));
        }
    }();
    return status;
}

std::optional<std::string> engine_off_error() {
    const EngineStatus& status = engine_status();
    if (status) return std::nullopt;
    return fmt::format("engine_off: {}", status.error());
}

std::string status_line(const EngineStatus& status) {
    if (status) {
        return fmt::format("engine: FFmpeg {} \u00b7 {} \u00b7 LGPL check passed\n",
                           status->ffmpeg, status->licence);
    }
    return fmt::format("engine: OFF \u2014 {}\n", status.error());
}

void engine_warm_up() noexcept {
    // The entry of a thread of its own: nothing may escape it.
    try {
        std::string line = status_line(engine_status());
        // One fwrite keeps the line whole under stdio's stream lock.
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
    }
}

}  // namespace engine
