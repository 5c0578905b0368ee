/*
 * Measures how much speech a clip holds. The clip is first converted to a mono 16-bit 16 kHz WAVE
 * work file. Its data chunk is then read in pieces into a FrameMeter, and the meter's frame levels
 * are summarised into a SpeechSummary, which qf_sound returns as JSON. It can also encode an m4a
 * from the same work file. FrameMeter keeps its filter state across add calls, so the pieces may
 * be split anywhere. Levels are measured in 20 ms frames, and windows of 25 frames count as speech
 * when their levels vary enough and enough of them rise well above the clip's quiet floor.
 */
#include "engine/sound_check.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/read_file.h"
#include "common/text.h"
#include "engine/audio_convert.h"
#include "engine/job_file.h"
#include "platform/paths.h"

namespace engine {
namespace {

constexpr size_t kFrame = 320;           // 20 ms at 16 kHz
constexpr size_t kWindowFrames = 25;     // 0.5 s
constexpr size_t kWindowSamples = 8000;  // 0.5 s, also the least sound analysed
// Coefficient of the one-pole high-pass filter that takes out DC and low rumble before energy is
// measured.
constexpr double kHighPass = 0.91;
// Weight of each new high-passed sample in the smoothing low-pass that follows.
constexpr double kSmoothing = 0.55;
// Keeps log10 away from zero: a silent frame reads -100 dB.
constexpr double kEnergyFloor = 1e-10;
// A frame counts as loud when it is more than 3 dB above the floor.
constexpr double kLoudAboveFloor = 3.0;
// Standard deviation, in dB, of a window's frame levels; steady noise stays below this.
constexpr double kSpeechSpread = 2.0;
constexpr size_t kLoudFramesMoreThan = 7;
// A run of speech ends after four non-speech windows in a row, that is 2 s.
constexpr uint64_t kGapEndsRun = 4;

uint32_t read_le32(const unsigned char* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

constexpr size_t kReadPiece = 1 << 16;  // bytes read at a time

// Reads exactly size bytes at offset, or fewer at the end of the file.
common::Result<size_t> read_at(int fd, void* into, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        // pread keeps the descriptor's own position untouched, and short reads are continued until
        // the size is met.
        ssize_t n = ::pread(fd, static_cast<char*>(into) + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return common::fail(common::os_error_text(errno));
        if (n == 0) break;
        done += size_t(n);
    }
    return done;
}

uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                        .count());
}

std::string work_base_name() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives 0 rather than a negative count.
    const auto nanos = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    return fmt::format("{}-{}", ::getpid(), nanos);
}

common::Result<void> run_converter(const std::vector<std::string>& args) {
    auto done = convert_audio(args);
    // The converter's error text is trimmed of surrounding whitespace before being wrapped.
    if (!done) return common::fail(fmt::format("couldn't read the sound: {}", common::trim_space(done.error())));
    return {};
}

// The work file, created by this call alone: another call's name (the same
// nanosecond) or anything else there is left alone and a new name is tried.
common::Result<std::pair<std::string, JobFile>> make_work_file(const std::filesystem::path& folder) {
    // Seventeen names are tried, attempts 0 to 16; only the last failure is returned.
    for (int attempt = 0;; ++attempt) {
        std::string base = work_base_name();
        auto file = JobFile::create(folder / (base + ".wav"));
        if (file) return std::pair<std::string, JobFile>(std::move(base), std::move(*file));
        if (attempt >= 16) return std::unexpected(std::move(file).error());
    }
}

}  // namespace

common::Result<void> read_wave_samples(const std::filesystem::path& path,
                                       const std::function<void(std::span<const int16_t>)>& take) {
    const common::OwnedFd file = TRY(common::open_regular(path));
    const int opened = file.get();
    struct stat status {};
    if (::fstat(opened, &status) != 0) return common::fail(common::os_error_text(errno));
    const uint64_t file_size = uint64_t(status.st_size);
    // A file shorter than 20 bytes, the 12-byte RIFF header plus one chunk header, yields no
    // samples and no error.
    if (file_size < 20) return {};
    // Chunk walking starts after the 12-byte RIFF header, which is not checked.
    uint64_t at = 12;
    while (at + 8 <= file_size) {
        unsigned char header[8];
        if (TRY(read_at(opened, header, 8, at)) < 8) return {};
        const uint64_t size = read_le32(header + 4);
        const uint64_t body = at + 8;
        if (std::string_view(reinterpret_cast<const char*>(header), 4) == "data") {
            // A size that claims more than the file holds is cut to what remains, then rounded
            // down to whole 16-bit samples.
            uint64_t left = std::min<uint64_t>(size, file_size - body);
            left -= left % 2;
            std::vector<int16_t> piece(kReadPiece / 2);
            for (uint64_t offset = body; left > 0;) {
                const size_t want = size_t(std::min<uint64_t>(left, kReadPiece));
                const size_t got = TRY(read_at(opened, piece.data(), want, offset));
                const size_t samples = got / 2;
                // A read that comes up short, with fewer than 2 bytes, ends the chunk early rather
                // than failing.
                if (samples == 0) break;
                // Little-endian host: the bytes are the samples.
                take(std::span<const int16_t>(piece.data(), samples));
                offset += samples * 2;
                left -= samples * 2;
            }
            return {};
        }
        // Chunks are padded to an even length, so an odd size skips one more byte. A chunk
        // reaching past the end, or a file with no data chunk, gives no samples.
        const uint64_t next = body + size + (size % 2);
        if (next > file_size) break;
        at = next;
    }
    return {};
}

void FrameMeter::add(std::span<const int16_t> samples) {
    for (int16_t sample : samples) {
        const double x = sample / 32768.0;
        // Each sample runs through a high-pass, then a smoothing low-pass, and the squared result
        // is summed per 320-sample frame.
        m_high = kHighPass * (m_high + x - m_previous);
        m_previous = x;
        m_smooth += kSmoothing * (m_high - m_smooth);
        m_energy += m_smooth * m_smooth;
        if (++m_in_frame == kFrame) {
            // Example: a frame whose mean energy is 1e-4 reads 10 * log10(1e-4 + 1e-10), about -40
            // dB.
            m_levels.push_back(10.0 * std::log10(m_energy / double(kFrame) + kEnergyFloor));
            m_energy = 0;
            m_in_frame = 0;
        }
    }
    // Counts every sample, including those in a frame not yet complete, which produces no level.
    m_samples += samples.size();
}

std::vector<double> frame_levels(std::span<const int16_t> samples) {
    FrameMeter meter;
    meter.add(samples);
    return meter.levels();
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
    FrameMeter meter;
    meter.add(samples);
    return summarize_levels(meter.levels(), meter.samples());
}

SpeechSummary summarize_levels(const std::vector<double>& levels, uint64_t samples) {
    SpeechSummary summary;
    // Only complete 20 ms frames count toward the length.
    summary.secs = double(levels.size()) * 0.02;
    if (samples >= kWindowSamples) {
        std::vector<double> sorted = levels;
        std::sort(sorted.begin(), sorted.end());
        // samples/3200 is a tenth of the frame count, so the floor is the level at the 10th
        // percentile. Example: 8000 samples give 25 levels and index 2.
        const double floor = sorted[size_t(std::min<uint64_t>(samples / 3200, sorted.size() - 1))];
        // Only whole 0.5 s windows are judged; because each window is 25 frames and the frame
        // count is samples/320, the windows always fit inside the levels.
        const size_t windows = size_t(samples / kWindowSamples);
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
            // A window counts as speech when its levels vary by at least 2 dB and more than 7 of
            // its 25 frames are loud.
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
        // Run lengths are in windows; 0.5 converts them to seconds.
        summary.longest = runs.empty() ? 0.0 : double(*std::max_element(runs.begin(), runs.end())) * 0.5;
        if (!loud_levels.empty()) {
            std::sort(loud_levels.begin(), loud_levels.end());
            // close_db is the median loud level in speech windows, measured in dB above the floor;
            // it stays at its default when no window is speech.
            summary.close_db = loud_levels[loud_levels.size() / 2] - floor;
        }
        summary.floor_db = floor;
    }
    summary.share = summary.secs > 0 ? summary.speech / summary.secs : 0.0;
    return summary;
}

std::vector<std::string> work_file_args(const std::string& media, const std::string& wav,
                                        std::optional<uint32_t> channel) {
    // Asks the converter for a mono, little-endian 16-bit, 16 kHz WAVE file, which matches the 16
    // kHz frame constants above.
    std::vector<std::string> args = {"-f", "WAVE", "-d", "LEI16@16000", "-c", "1"};
    // Channel 0 is treated the same as no channel: the mix is used.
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
    // Work files go in a "sound" folder under the app's cache folder, which is created if missing.
    const std::filesystem::path folder = TRY(platform::app_cache_folder()) / "sound";
    std::filesystem::create_directories(folder, ec);
    if (ec) return common::fail(common::os_error_text(ec.value()));

    auto [base, wav_file] = TRY(make_work_file(folder));
    const std::filesystem::path wav = wav_file.path();
    const auto decode_start = std::chrono::steady_clock::now();
    TRY(run_converter(work_file_args(path, wav.string(), channel)));
    const uint64_t ms_decode = ms_since(decode_start);

    const auto check_start = std::chrono::steady_clock::now();
    FrameMeter meter;
    TRY(read_wave_samples(wav, [&meter](std::span<const int16_t> piece) { meter.add(piece); }));
    const SpeechSummary summary = summarize_levels(meter.levels(), meter.samples());
    const uint64_t ms_check = ms_since(check_start);

    nlohmann::json m4a = nullptr;
    uint64_t m4a_bytes = 0;
    uint64_t ms_encode = 0;
    if (encode.value_or(false)) {
        const auto encode_start = std::chrono::steady_clock::now();
        // The m4a shares its base name with the work file, so the two can be matched.
        JobFile out = TRY(JobFile::create(folder / (base + ".m4a")));
        TRY(run_converter({"-f", "m4af", "-d", "aac", "-b", "24000", wav.string(), out.path().string()}));
        out.keep();  // the page uploads it; the program never deletes .m4a files
        ms_encode = ms_since(encode_start);
        const auto size = std::filesystem::file_size(out.path(), ec);
        // If the file size can't be read, 0 bytes is reported instead of an error.
        m4a_bytes = ec ? 0 : uint64_t(size);
        m4a = common::lossy_utf8(out.path().string());
    }
    // The work file goes with wav_file, on every way out.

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
    // Stays null in the reply when no m4a was asked for.
    reply["m4a"] = m4a;
    reply["m4aBytes"] = m4a_bytes;
    reply["msEncode"] = ms_encode;
    return reply.dump();
}

}  // namespace engine
