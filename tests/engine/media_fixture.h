#pragma once
// Helpers of the engine tests: fixture paths, ffprobe of written files and the
// frame number that the "numbered" fixtures paint into each picture.

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/preview.h"
#include "engine/sound.h"

namespace testing_media {

inline std::string fixture(const std::string& name) { return std::string(QF_FIXTURE_DIR) + "/" + name; }

// The standard output of a command (fixed arguments, no user input).
inline std::string run_output(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
    return out;
}

// Nine vertical stripes, stripe k bright when bit k of the number is set;
// read in the middle row of RGBA pixels.
inline int picture_number(const uint8_t* rgba, uint32_t width, uint32_t height) {
    int number = 0;
    const uint8_t* row = rgba + size_t(height / 2) * width * 4;
    for (int k = 0; k < 9; ++k) {
        uint32_t x = uint32_t((k + 0.5) * width / 9.0);
        if (row[size_t(x) * 4 + 1] > 128) number |= 1 << k;
    }
    return number;
}

// The numbers painted into the pictures as ffmpeg shows them (nine stripes, bit k bright).
inline std::vector<int> shown_numbers(const std::string& path) {
    const std::string raw = run_output("/usr/bin/ffmpeg -nostdin -v quiet -i '" + path + "' -map 0:v:0 "
                                       "-vf 'crop=iw:2:0:ih/2,scale=9:1:flags=area,format=gray' -fps_mode passthrough "
                                       "-f rawvideo -");
    std::vector<int> numbers;
    for (size_t at = 0; at + 9 <= raw.size(); at += 9) {
        int number = 0;
        for (int k = 0; k < 9; ++k) number |= (uint8_t(raw[at + size_t(k)]) > 128 ? 1 : 0) << k;
        numbers.push_back(number);
    }
    return numbers;
}

// Presentation times of the pictures in the order they are shown, as ffprobe
// gives `entry` (its best guess by default, "pts_time" for the stamps
// alone); none for a picture without one (the last of a program stream).
inline std::vector<std::optional<double>> frame_times(const std::string& path,
                                                      const std::string& entry = "best_effort_timestamp_time") {
    const std::string text = run_output("/usr/bin/ffprobe -v error -select_streams v:0 -show_entries frame=" + entry +
                                        " -of csv=p=0 '" + path + "'");
    std::vector<std::optional<double>> times;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.starts_with("N/A")) {
            times.emplace_back();
        } else if (!line.empty() && !line.starts_with("side_data")) {
            times.push_back(std::stod(line));
        }
        at = end + 1;
    }
    return times;
}

// The same, pictures without a time left out.
inline std::vector<double> shown_times(const std::string& path) {
    std::vector<double> times;
    for (const std::optional<double>& time : frame_times(path))
        if (time) times.push_back(*time);
    return times;
}

struct ShownPicture {
    double time = 0;  // seconds
    int number = -1;
};

// The pictures in the order ffmpeg shows them, each with its time and number.
inline std::vector<ShownPicture> shown_pictures(const std::string& path) {
    const std::vector<int> numbers = shown_numbers(path);
    const std::vector<std::optional<double>> times = frame_times(path);
    if (numbers.size() != times.size()) {
        ADD_FAILURE() << path << ": " << numbers.size() << " pictures but " << times.size() << " times";
        return {};
    }
    // A picture without a time shows as long after the one before as that one after its own.
    std::vector<ShownPicture> pictures;
    for (size_t i = 0; i < numbers.size(); ++i) {
        double time = times[i].value_or(0);
        if (!times[i] && i >= 2) time = 2 * pictures[i - 1].time - pictures[i - 2].time;
        pictures.push_back({time, numbers[i]});
    }
    return pictures;
}

// The pictures as ffmpeg shows them, timed from the clip's start as the
// engine counts: the judge of what a still or a part should show.
inline std::vector<ShownPicture> judged_pictures(const std::string& path) {
    const std::string start = run_output("/usr/bin/ffprobe -v error -show_entries format=start_time -of csv=p=0 '" +
                                         path + "'");
    std::vector<ShownPicture> pictures = shown_pictures(path);
    const double from = start.empty() || start[0] == 'N' ? 0.0 : std::stod(start);
    for (ShownPicture& picture : pictures) picture.time -= from;
    return pictures;
}

// Ordinary MPEG files (no joins) of the kinds DVD, tape and authoring tools
// write, each of numbered pictures over 8 s, and how many pictures ffmpeg
// shows of each. All but es_2398_remux.vob beep at the start of every second.
struct OrdinaryKind {
    std::string clip;
    size_t pictures = 0;
};
inline const std::vector<OrdinaryKind>& ordinary_mpeg_kinds() {
    static const std::vector<OrdinaryKind> kinds{
        {"ps_mpeg2.vob", 200},        {"ps_mpeg2.mpg", 200},         {"ps_mpeg1.mpg", 200},
        {"ps_hdv.mpg", 200},          {"pts_only.ts", 200},          {"mpeg_2398_still.vob", 192},
        {"mpeg_2398_ac3.vob", 192},   {"mpeg_2997_moving.vob", 240}, {"mpeg_25_three.mpg", 200},
        {"mpeg1_2997_moving.mpg", 240}, {"mpeg_pal_dvd.mpg", 200},   {"mpeg_ntsc_vcd.mpg", 240},
        {"es_pal_remux.vob", 200},    {"es_2398_remux.vob", 192},    {"mpeg_mid_title.vob", 192},
        {"mpeg_wrap.vob", 200},       {"mpeg_wrap.ts", 200},
    };
    return kinds;
}
inline void PrintTo(const OrdinaryKind& kind, std::ostream* out) { *out << kind.clip; }
// A test's name for a kind: its file name in letters, digits and underscores.
inline std::string ordinary_kind_name(const testing::TestParamInfo<OrdinaryKind>& info) {
    std::string name = info.param.clip;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The number of the picture that a still at `at` shows: the first whose time
// comes within 0.02 s of it.
inline int still_at(const std::vector<ShownPicture>& pictures, double at) {
    for (const ShownPicture& picture : pictures)
        if (picture.time + 0.02 >= at) return picture.number;
    return pictures.empty() ? -1 : pictures.back().number;
}

// The pictures the quick preview of clip shows, the preview written at preview.
inline std::vector<ShownPicture> preview_pictures(const std::string& clip, const std::string& preview) {
    const std::atomic<bool> stop(false);
    auto made = engine::make_preview_file(clip, preview, engine::quick_preview_spec(), nullptr, stop);
    if (!made) {
        ADD_FAILURE() << clip << ": " << made.error();
        return {};
    }
    return shown_pictures(preview);
}

// The file position of the first picture packet decoded at or after `seconds`; -1 when none.
inline int64_t first_byte_from(const std::string& path, double seconds) {
    const std::string text = run_output("/usr/bin/ffprobe -v error -select_streams v:0 -show_entries "
                                        "packet=dts_time,pos -of csv=p=0 '" + path + "'");
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t comma = line.find(',');
        if (comma == std::string::npos || line.substr(0, comma) == "N/A") continue;
        if (std::stod(line.substr(0, comma)) >= seconds) return std::stoll(line.substr(comma + 1));
    }
    return -1;
}

using Rgb = std::array<int, 3>;

// The colours of the first picture's middle row at the middles of `bars`
// bars of equal width, as ffmpeg decodes them (each file's tags honoured).
inline std::vector<Rgb> bar_colours(const std::string& path, int bars) {
    const std::string size = run_output("/usr/bin/ffprobe -v error -select_streams v:0 -show_entries "
                                        "stream=width,height -of csv=p=0 '" + path + "'");
    const size_t comma = size.find(',');
    if (comma == std::string::npos) return {};
    const size_t width = std::stoul(size.substr(0, comma));
    const size_t height = std::stoul(size.substr(comma + 1));
    const std::string rgb = run_output("/usr/bin/ffmpeg -v error -nostdin -i '" + path +
                                       "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    std::vector<Rgb> colours;
    for (int k = 0; k < bars; ++k) {
        const size_t at = ((height / 2) * width + width * size_t(2 * k + 1) / size_t(2 * bars)) * 3;
        if (at + 3 > rgb.size()) return {};
        colours.push_back({uint8_t(rgb[at]), uint8_t(rgb[at + 1]), uint8_t(rgb[at + 2])});
    }
    return colours;
}

struct FlashAndBeep {
    double flash = -1;  // seconds at which the picture first turns bright; -1: never
    double beep = -1;   // seconds at which the sound first turns loud; -1: never
};

// Where a black, silent start ends in picture and in sound, as ffmpeg plays the file.
inline FlashAndBeep flash_and_beep(const std::string& path) {
    const std::string text = run_output("/usr/bin/ffmpeg -hide_banner -nostdin -i '" + path + "' -map 0:v:0 "
                                        "-vf blackdetect=d=0.1:pix_th=0.5 -map 0:a:0 -af silencedetect=n=-30dB:d=0.2 "
                                        "-f null - 2>&1");
    auto after = [&](const std::string& key) {
        const size_t at = text.find(key);
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + key.size()));
    };
    return {after("black_end:"), after("silence_end: ")};
}

struct Tone {
    float peak = 0;
    double hz = 0;  // from the zero crossings where it sounds
};

// The tone of one channel (none = the mono mix-down) of a sound track; its
// pitch is measured where the channel sounds, so a track that starts late
// keeps its pitch.
inline Tone tone(const std::string& path, std::optional<uint32_t> channel, uint64_t track = 0) {
    Tone t;
    size_t sounding = 0, crossings = 0;
    size_t quiet = std::numeric_limits<size_t>::max() / 2;  // samples since the last one above the floor
    int sign = 0;
    std::atomic<bool> stop(false);
    auto done = engine::decode_sound_track(
        path, engine::SoundOptions{.channel = channel, .track = track, .rate = 48000}, stop, [](double) {},
        [&](std::vector<float>& list, bool) -> common::Result<void> {
            for (float s : list) {
                t.peak = std::max(t.peak, std::abs(s));
                int now = s > 0.01f ? 1 : s < -0.01f ? -1 : 0;
                if (now != 0 && sign != 0 && now != sign) ++crossings;
                if (now != 0) sign = now;
                quiet = now != 0 ? 0 : quiet + 1;
                if (quiet < 480) ++sounding;  // 10 ms
            }
            list.clear();
            return {};
        });
    EXPECT_TRUE(done) << done.error();
    if (sounding > 0) t.hz = double(crossings) / 2.0 / (double(sounding) / 48000.0);
    return t;
}

// A fresh folder for each test, removed after it.
class TempFolderTest : public testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("qf-media-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string out(const std::string& name) const { return (m_dir / name).string(); }

    std::filesystem::path m_dir;
};

}  // namespace testing_media
