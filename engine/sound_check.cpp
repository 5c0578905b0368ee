#include "engine/sound_check.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unistd.h>

#include "common/text.h"
#include "engine/audio_convert.h"
#include "platform/paths.h"

namespace engine {
namespace {

constexpr size_t kFrame = 320;           // 20 ms at 16 kHz
constexpr size_t kWindowFrames = 25;     // 0.5 s
constexpr size_t kWindowSamples = 8000;  // 0.5 s, also the least sound analysed
constexpr double kHighPass = 0.91;
constexpr double kSmoothing = 0.55;
constexpr double kEnergyFloor = 1e-10;
constexpr double kLoudAboveFloor = 3.0;
constexpr double kSpeechSpread = 2.0;
constexpr size_t kLoudFramesMoreThan = 7;
constexpr uint64_t kGapEndsRun = 4;

uint32_t read_le32(std::string_view bytes, size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                        .count());
}

std::string work_base_name() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    return fmt::format("{}-{}", ::getpid(), nanos);
}

common::Result<void> run_converter(const std::vector<std::string>& args) {
    auto done = convert_audio(args);
    if (!done) return common::fail(fmt::format("couldn't read the sound: {}", common::trim_space(done.error())));
    return {};
}

common::Result<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return common::fail(common::os_error_text(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return common::fail(common::os_error_text(errno));
    return bytes;
}

}  // namespace

std::vector<int16_t> wave_samples(std::string_view file) {
    std::vector<int16_t> samples;
    if (file.size() < 20) return samples;
    size_t at = 12;
    while (at + 8 <= file.size()) {
        const std::string_view id = file.substr(at, 4);
        const uint64_t size = read_le32(file, at + 4);
        const size_t body = at + 8;
        if (id == "data") {
            size_t bytes = size_t(std::min<uint64_t>(size, file.size() - body));
            bytes -= bytes % 2;
            samples.resize(bytes / 2);
            for (size_t i = 0; i < samples.size(); ++i) {
                samples[i] = int16_t(uint16_t(uint8_t(file[body + 2 * i])) | uint16_t(uint8_t(file[body + 2 * i + 1])) << 8);
            }
            return samples;
        }
        const uint64_t next = uint64_t(body) + size + (size % 2);
        if (next > file.size()) break;
        at = size_t(next);
    }
    return samples;
}

std::vector<double> frame_levels(std::span<const int16_t> samples) {
    const size_t frames = samples.size() / kFrame;
    std::vector<double> levels(frames);
    double previous = 0, high = 0, smooth = 0;
    for (size_t f = 0; f < frames; ++f) {
        double energy = 0;
        for (size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) {
            const double x = samples[i] / 32768.0;
            high = kHighPass * (high + x - previous);
            previous = x;
            smooth += kSmoothing * (high - smooth);
            energy += smooth * smooth;
        }
        levels[f] = 10.0 * std::log10(energy / double(kFrame) + kEnergyFloor);
    }
    return levels;
}

std::vector<uint64_t> speech_runs(const std::vector<bool>& speech_windows) {
    std::vector<uint64_t> runs;
    std::optional<size_t> first;
    size_t last = 0;
    uint64_t gap = 0;
    for (size_t w = 0; w < speech_windows.size(); ++w) {
        if (speech_windows[w]) {
            if (!first) first = w;
            last = w;
            gap = 0;
        } else if (first && ++gap >= kGapEndsRun) {
            runs.push_back(last - *first + 1);
            first.reset();
        }
    }
    if (first) runs.push_back(last - *first + 1);
    return runs;
}

SpeechSummary summarize_speech(std::span<const int16_t> samples) {
    SpeechSummary summary;
    const std::vector<double> levels = frame_levels(samples);
    summary.secs = double(levels.size()) * 0.02;
    if (samples.size() >= kWindowSamples) {
        std::vector<double> sorted = levels;
        std::sort(sorted.begin(), sorted.end());
        const double floor = sorted[std::min(samples.size() / 3200, sorted.size() - 1)];
        const size_t windows = samples.size() / kWindowSamples;
        std::vector<bool> speech(windows, false);
        std::vector<double> loud_levels;
        uint64_t speech_windows = 0;
        for (size_t w = 0; w < windows; ++w) {
            const auto first = levels.begin() + std::ptrdiff_t(w * kWindowFrames);
            const std::span<const double> window(first, kWindowFrames);
            double mean = 0;
            for (double level : window) mean += level;
            mean /= double(kWindowFrames);
            double variance = 0;
            size_t loud = 0;
            for (double level : window) {
                variance += (level - mean) * (level - mean);
                if (level > floor + kLoudAboveFloor) ++loud;
            }
            const double spread = std::sqrt(variance / double(kWindowFrames));
            if (spread >= kSpeechSpread && loud > kLoudFramesMoreThan) {
                speech[w] = true;
                ++speech_windows;
                for (double level : window) {
                    if (level > floor + kLoudAboveFloor) loud_levels.push_back(level);
                }
            }
        }
        const std::vector<uint64_t> runs = speech_runs(speech);
        summary.speech = double(speech_windows) * 0.5;
        summary.runs = runs.size();
        summary.longest = runs.empty() ? 0.0 : double(*std::max_element(runs.begin(), runs.end())) * 0.5;
        if (!loud_levels.empty()) {
            std::sort(loud_levels.begin(), loud_levels.end());
            summary.close_db = loud_levels[loud_levels.size() / 2] - floor;
        }
        summary.floor_db = floor;
    }
    summary.share = summary.secs > 0 ? summary.speech / summary.secs : 0.0;
    return summary;
}

std::vector<std::string> work_file_args(const std::string& media, const std::string& wav,
                                        std::optional<uint32_t> channel) {
    std::vector<std::string> args = {"-f", "WAVE", "-d", "LEI16@16000", "-c", "1"};
    if (channel && *channel != 0) {
        args.push_back("-m");
        args.push_back(std::to_string(*channel));
    }
    args.push_back(media);
    args.push_back(wav);
    return args;
}

common::Result<std::string> qf_sound(const std::string& path, std::optional<uint32_t> channel,
                                     std::optional<bool> encode) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return common::fail("that clip isn't where it was");
    const std::filesystem::path folder = TRY(platform::app_cache_folder()) / "sound";
    std::filesystem::create_directories(folder, ec);
    if (ec) return common::fail(common::os_error_text(ec.value()));

    const std::string base = work_base_name();
    const std::filesystem::path wav = folder / (base + ".wav");
    const auto decode_start = std::chrono::steady_clock::now();
    if (auto converted = run_converter(work_file_args(path, wav.string(), channel)); !converted) {
        std::filesystem::remove(wav, ec);
        return std::unexpected(std::move(converted).error());
    }
    const uint64_t ms_decode = ms_since(decode_start);

    const auto check_start = std::chrono::steady_clock::now();
    auto bytes = read_whole_file(wav);
    if (!bytes) {
        std::filesystem::remove(wav, ec);
        return std::unexpected(std::move(bytes).error());
    }
    const std::vector<int16_t> samples = wave_samples(*bytes);
    bytes->clear();
    const SpeechSummary summary = summarize_speech(samples);
    const uint64_t ms_check = ms_since(check_start);

    nlohmann::json m4a = nullptr;
    uint64_t m4a_bytes = 0;
    uint64_t ms_encode = 0;
    if (encode.value_or(false)) {
        const auto encode_start = std::chrono::steady_clock::now();
        const std::filesystem::path out = folder / (base + ".m4a");
        auto encoded = run_converter({"-f", "m4af", "-d", "aac", "-b", "24000", wav.string(), out.string()});
        if (!encoded) {
            std::filesystem::remove(wav, ec);
            return std::unexpected(std::move(encoded).error());
        }
        ms_encode = ms_since(encode_start);
        const auto size = std::filesystem::file_size(out, ec);
        m4a_bytes = ec ? 0 : uint64_t(size);
        m4a = common::lossy_utf8(out.string());
    }
    std::filesystem::remove(wav, ec);

    nlohmann::ordered_json reply;
    reply["secs"] = summary.secs;
    reply["speech"] = summary.speech;
    reply["share"] = summary.share;
    reply["longest"] = summary.longest;
    reply["runs"] = summary.runs;
    reply["closeDb"] = summary.close_db;
    reply["floorDb"] = summary.floor_db;
    reply["msDecode"] = ms_decode;
    reply["msCheck"] = ms_check;
    reply["m4a"] = m4a;
    reply["m4aBytes"] = m4a_bytes;
    reply["msEncode"] = ms_encode;
    return reply.dump();
}

}  // namespace engine
