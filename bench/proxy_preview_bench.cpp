// Proxies in every format and the quick preview of a 20 s 1920x1080 25 fps
// MPEG-2 4:2:2 50 Mb/s MXF with two PCM tracks, against the ffmpeg tool doing
// the same work with the same encoder, same size and scaling, by turns in the
// same run (ours, tool, ours, tool ...), so that the machine's load hits both.
// ProRes and DNxHR are held against Debian's ffmpeg; libopenh264 (H.264
// proxies and previews), which Debian's ffmpeg lacks, against the tool built
// from the program's own FFmpeg source (bench/build_peer_ffmpeg.sh).
// Prints the medians, their ratio tool / program (above 1 the program is
// faster) and the ratio of each pair of runs. Makes its media on first run.
// Usage: proxy_preview_bench [folder] [runs] [prores,dnxhr,h264,preview]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
#include "engine/preview.h"
#include "engine/proxy.h"

namespace {

namespace fs = std::filesystem;

void make_proxy(const std::string& source, const fs::path& output, engine::ProxyFormat format) {
    fs::remove(output);
    engine::ProxyJob job;
    job.source = source;
    job.output = output.string();
    job.stop = std::make_shared<std::atomic<bool>>(false);
    job.format = format;
    auto report = engine::make_proxy(job);
    if (!report) std::fprintf(stderr, "proxy: %s\n", report.error().c_str()), std::exit(1);
}

void line(const char* what, const bench::Interleaved& times) {
    const double ours = bench::median(times.ours);
    const double tool = bench::median(times.peer);
    std::printf("%-34s %7.2f s   ffmpeg tool %7.2f s   ratio %.2f   runs", what, ours, tool, tool / ours);
    for (double ratio : times.ratios()) std::printf(" %.2f", ratio);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path folder = argc > 1 ? argv[1] : fs::temp_directory_path() / "qf-bench";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string which = argc > 3 ? argv[3] : "prores,dnxhr,h264,preview";
    auto wanted = [&](const char* name) { return which.find(name) != std::string::npos; };
    fs::create_directories(folder);
    const std::string debian = "/usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -y ";
    const std::string source = (folder / "bench-xdcam-1080p-20s.mxf").string();
    if (!fs::exists(source)) {
        bench::run(debian + "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=20 "
                            "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 "
                            "-f lavfi -i sine=frequency=660:sample_rate=48000:duration=20 "
                            "-map 0:v -map 1:a -map 2:a -c:v mpeg2video -pix_fmt yuv422p -b:v 50M -minrate 50M "
                            "-maxrate 50M -bufsize 17825792 -g 12 -bf 2 -c:a pcm_s24le -timecode 01:00:00:00 "
                            "-f mxf '" + source + ".tmp' && mv '" + source + ".tmp' '" + source + "'");
    }
    const std::string peer_path = bench::output_of("bash '" QF_SOURCE_DIR "/bench/build_peer_ffmpeg.sh'");
    if (peer_path.empty()) return 1;
    const std::string peer = "'" + peer_path + "' -hide_banner -loglevel error -nostdin -y ";
    const std::string in = "-i '" + source + "' ";
    const std::string half = "scale=960:540:flags=bilinear";
    const fs::path ours = folder / "ours.mov";
    const fs::path theirs = folder / "theirs.mov";
    auto tool = [](std::string command) { return [command] { bench::run(command); }; };

    std::printf("input: 20 s 1920x1080 25 fps MPEG-2 4:2:2 50 Mb/s MXF, two PCM tracks; %d interleaved runs\n", runs);
    struct Proxy {
        const char* key;
        const char* what;
        engine::ProxyFormat format;
        std::string tool;  // the same proxy made by the ffmpeg tool
    };
    const Proxy proxies[] = {
        {"prores", "proxy ProRes proxy (prores_ks)", engine::ProxyFormat::prores,
         debian + in + "-map 0:v -map 0:a -vf " + half + " -c:v prores_ks -profile:v 0 -pix_fmt yuv422p10le"},
        {"dnxhr", "proxy DNxHR LB (dnxhd)", engine::ProxyFormat::dnxhr,
         debian + in + "-map 0:v -map 0:a -vf " + half + " -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p"},
        {"h264", "proxy H.264 (libopenh264)", engine::ProxyFormat::h264,
         peer + in + "-map 0:v -map 0:a -vf " + half + " -c:v libopenh264 -b:v 1500k -maxrate 2250k -g 25 -bf 0 "
                                                       "-pix_fmt yuv420p"},
    };
    for (const Proxy& proxy : proxies) {
        if (!wanted(proxy.key)) continue;
        line(proxy.what, bench::interleaved_seconds(
                             runs, [&] { make_proxy(source, ours, proxy.format); },
                             tool(proxy.tool + " -c:a copy -f mov '" + theirs.string() + "'")));
    }
    if (wanted("preview")) {
        const std::atomic<bool> never(false);
        const std::string preview = (folder / "ours.mp4").string();
        line("quick preview (libopenh264 + aac)",
             bench::interleaved_seconds(
                 runs,
                 [&] {
                     fs::remove(preview);
                     auto made = engine::make_preview_file(source, preview, engine::quick_preview_spec(), nullptr, never);
                     if (!made) std::fprintf(stderr, "preview: %s\n", made.error().c_str()), std::exit(1);
                 },
                 tool(peer + in + "-filter_complex '[0:v]" + half +
                      ",format=yuv420p[v];[0:a:0][0:a:1]amerge=inputs=2[a]' -map '[v]' -map '[a]' -c:v libopenh264 "
                      "-b:v 1500k -maxrate 2400k -bufsize 4800k -g 50 -bf 0 -c:a aac -b:a 128k -ar 48000 "
                      "-movflags +faststart -f mp4 '" + (folder / "theirs.mp4").string() + "'")));
    }
    return 0;
}
