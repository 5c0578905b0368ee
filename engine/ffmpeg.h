#pragma once
// FFmpeg start-up, the licence vetting of the linked build, and the
// process-wide engine status. Thread-safe throughout.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

struct EngineInfo {
    std::string ffmpeg;   // av_version_info()
    std::string licence;  // avcodec_license()
};

// Either the usable engine, or the refusal text ("refused: ...").
using EngineStatus = std::expected<EngineInfo, std::string>;

// What the vetting reads of a build: its configuration and the licence texts
// of avcodec, avformat, avutil, avfilter, swscale and swresample, in that order.
struct BuildFacts {
    std::string ffmpeg;
    std::string configuration;
    std::array<std::string, 6> licences;
};

// Runs the one-time start-up (errors-only log level); later calls return at once.
void ensure_ffmpeg_started();

// The linked libraries' facts, as lossy UTF-8 texts.
BuildFacts read_build_facts();

// The vetting rules over given facts: EngineInfo, or the refusal text.
EngineStatus vet_build(const BuildFacts& facts);

// Starts FFmpeg and vets the linked build.
EngineStatus check_ffmpeg_build();

// Computed once per process, by whichever thread asks first.
const EngineStatus& engine_status();

// "engine_off: {refusal}" when the engine is off, for the jobs that need it.
std::optional<std::string> engine_off_error();

// The one start-up status line, with its line feed.
std::string status_line(const EngineStatus& status);

// Computes the status and prints the status line on stderr. Never throws: it
// is the entry of the warm-up thread.
void engine_warm_up() noexcept;

}  // namespace engine
