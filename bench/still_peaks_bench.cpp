// Still at 30 s and waveform peaks on a 60 s 1080p H.264 file with two sound
// tracks (key frame every 2 s), side by side with the ffmpeg CLI doing the
// same work. Makes the file on first run. Usage: still_peaks_bench [folder]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/peaks.h"
#include "engine/still.h"

namespace {

// Scales the median in seconds to milliseconds, e.g. 0.0425 s prints as 42.5 ms.
double median_ms(int runs, const std::function<void()>& work) { return bench::median_seconds(runs, work) * 1000.0; }

using bench::run;

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "qf-bench";
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "bench-1080p-60s.mp4").string();
    // The file is made only when absent, so later runs reuse it and time only the work below.
    if (!std::filesystem::exists(file)) {
        // At 25 fps keyint=50 puts a key frame every 2 s, and scenecut=0 keeps them regular, so 30
        // s (frame 750) falls exactly on the 15th key frame.
        run("/usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -y "
            "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=60 "
            "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 "
            "-f lavfi -i sine=frequency=660:sample_rate=48000:duration=60 "
            "-map 0:v -map 1:a -map 2:a -c:v libx264 -preset veryfast -pix_fmt yuv420p "
            "-x264-params keyint=50:min-keyint=50:scenecut=0 -c:a aac -b:a 128k -ac 2 '" + file + "'");
    }
    const int runs = 5;
    const std::string cli = "/usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -y ";

    double still = median_ms(runs, [&] {
        auto picture = engine::still_job(30.0, file);
        // A failed run ends the bench with exit code 1, so no median ever includes a failed
        // attempt.
        if (!picture) std::fprintf(stderr, "still: %s\n", picture.error().c_str()), std::exit(1);
    });
    double still_cli = median_ms(runs, [&] {
        // -ss before -i seeks the input; 1200x675 keeps the 16:9 shape (1920/1200 = 1080/675 =
        // 1.6).
        run(cli + "-ss 30 -i '" + file + "' -frames:v 1 -sws_flags bilinear -s 1200x675 -f rawvideo -pix_fmt rgba -y /dev/null");
    });
    double peaks = median_ms(runs, [&] {
        auto channels = engine::peaks_job(file, 1200);
        if (!channels) std::fprintf(stderr, "peaks: %s\n", channels.error().c_str()), std::exit(1);
    });
    double peaks_cli = median_ms(runs, [&] {
        // One invocation decodes both tracks, each downmixed to mono at 4000 Hz and thrown away by
        // the null muxer.
        run(cli + "-i '" + file + "' -map 0:a:0 -ac 1 -ar 4000 -f null - -map 0:a:1 -ac 1 -ar 4000 -f null -");
    });
    // Unlike the proxy bench, the ratio here is ours over the CLI's, so below 1 means the program
    // is faster.
    std::printf("still at 30 s: %.1f ms (ffmpeg CLI %.1f ms, ratio %.2f)\n", still, still_cli, still / still_cli);
    std::printf("peaks, 2 tracks: %.1f ms (ffmpeg CLI decode %.1f ms, ratio %.2f)\n", peaks, peaks_cli,
                peaks / peaks_cli);
    return 0;
}
