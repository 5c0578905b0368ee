#pragma once
// The proxy job: one camera clip decoded, scaled to a half or a quarter,
// encoded with the first encoder of the chosen family that opens here, its
// sound tracks copied as they are, its timecode and reel name carried over,
// written as QuickTime under "{stem}.{16 hex}.part.mov" (a name of the job's
// own), checked against the camera file and renamed into place: over an older
// proxy only when the check passed. Blocking; one job per worker thread.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/stop_flags.h"
#include "engine/codecs.h"
#include "engine/proxy_check.h"

namespace engine {

enum class ProxySize { half = 0, quarter = 1 };
enum class ProxyFormat { prores = 0, dnxhr = 1, h264 = 2 };

// Receives the job's project, clip number and progress (0 to 1).
using ProxyProgress = std::function<void(const std::string& project, uint64_t n, double progress)>;

struct ProxyJob {
    std::string source;   // the camera file
    std::string output;   // the proxy's final path
    std::string project;  // echoed in progress only
    uint64_t n = 0;       // echoed in progress only
    common::StopFlag stop;  // read once per packet; set means "stopped"
    ProxySize size = ProxySize::half;
    ProxyFormat format = ProxyFormat::prores;
    ProxyProgress progress;  // may be empty
};

struct EncoderCandidate {
    std::string name;
    int pixel_format = -1;  // AVPixelFormat the encoder is fed
    std::vector<std::pair<std::string, std::string>> options;
};

// The family's encoders in the order tried: hardware first.
std::vector<EncoderCandidate> proxy_encoder_candidates(ProxyFormat format);

struct ProxyReport {
    std::string source;  // display forms (invalid UTF-8 as U+FFFD)
    std::string output;
    std::string encoder;
    uint32_t width = 0;
    uint32_t height = 0;
    double seconds = 0;     // the whole job, check included
    double x_realtime = 0;  // clip duration / seconds; 0 when seconds is 0
    uint64_t bytes = 0;
    ProxyCheck check;
};

// Each side shifted right by size + 1, made even, at least 2.
PictureSize proxy_picture_size(uint32_t width, uint32_t height, ProxySize size);

// H.264 rate: 6000 kb/s at 1920 x 1080, scaled by area, never below 1500.
uint32_t proxy_h264_kbps(uint32_t width, uint32_t height);

// Key-frame interval: the rate rounded, 1 when under 2 or without a denominator.
int proxy_key_interval(int rate_num, int rate_den);

// Runs the job. Errors are the texts the page sees ("stopped" after a stop;
// "reading the clip: {}" when the clip could not be read to its end).
[[nodiscard]] common::Result<ProxyReport> make_proxy(const ProxyJob& job);

nlohmann::json to_json(const ProxyReport& report);

}  // namespace engine
