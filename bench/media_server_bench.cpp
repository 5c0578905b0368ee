// The media server and the playback stream against peers doing the same work
// in the same run:
// - throughput over https: a 1 GiB file whole and as 1 MiB ranges (one
//   request per connection on both sides, curl as the client, the same TLS
//   1.3 cipher and the same kind of key), against Debian's nginx;
// - the first segment of a just-opened 1080p clip: on the copy path against
//   the ffmpeg CLI's "-c copy" cut of the same 2 s, on the re-encode path
//   (ProRes to H.264 with libopenh264, PCM to AAC) against gst-launch-1.0
//   re-encoding the same 2 s with openh264enc and FFmpeg's AAC encoder;
// - the memory one large copied segment takes, against its size.
//
// - a 2-hour clip as TS, MP4 and Matroska: the first segment, the playlist
//   (for the TS after its full read, from a fresh start and again with the
//   file's read kept) and a segment an hour in, against the ffmpeg CLI's
//   "-c copy" cut of 2 s an hour in; for the TS also a still and a cut an hour
//   in, first and again, and the memory its kept read takes; where the full
//   read's time goes, also for a 90 s TS at a camera's 24 Mb/s (the clips
//   are made once and kept in ~/.cache/quillfen-bench);
// - open + playlist of transport streams against the ffmpeg CLI on the same
//   file, by turns: 1 GB single recordings on a mount that reads at a card's
//   25 MB/s (the tests' FUSE file system), one at a camera's steady 24 Mb/s,
//   two whose bitrate swings 7:1 and 16:1 between 30 s halves and one cut
//   from scene to scene whose bitrate bursts between 6 and 90 Mb/s, against
//   "-t 2 -c copy"; and 300,000 recordings of 0.2 s joined with cat, against
//   ffprobe -count_packets (which reads every packet, as this file needs);
//
//   make bench && build/bench/media_server_bench [folder for the work files]
//       [--rounds N] [--only memory,first,long,ts,throughput,stalled]
// The servers and curl run on the CPUs the bench is given, so
// "taskset -c 0,1 build/bench/media_server_bench" measures on two cores.

#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/server/file_routes.h"
#include "bench_support.h"
#include "support/proc_status.h"
#include "support/slow_mount.h"
#include "app/server/media_base.h"
#include "app/server/media_server.h"
#include "app/server/media_tls.h"
#include "engine/cut.h"
#include "engine/playback/remux.h"
#include "engine/still.h"
#include "engine/stream_scan.h"
#include "engine/timestamps.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace fs = std::filesystem;

namespace {

constexpr uint64_t file_bytes = 1ULL << 30;
constexpr uint64_t range_bytes = 1ULL << 20;
int rounds = 7;  // --rounds
std::string parts = "memory,first,long,ts,throughput,stalled";  // --only

bool only(std::string_view part) {
    for (size_t at = 0; at <= parts.size();) {
        size_t comma = std::min(parts.find(',', at), parts.size());
        if (std::string_view(parts).substr(at, comma - at) == part) return true;
        at = comma + 1;
    }
    return false;
}
// The cipher both servers answer with (TLS 1.3).
constexpr const char* cipher = "TLS_AES_256_GCM_SHA384";
const std::string ffmpeg = "/usr/bin/ffmpeg -hide_banner -loglevel error -nostdin -y ";

// Bytes this process has read from files and sockets so far.
int64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.starts_with("rchar:")) return std::stoll(line.substr(6));
    return -1;
}

uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

double seconds_of(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the media server's threads: this process less the bench's
// own thread (the caller), which only starts curl and waits for it.
double own_cpu_seconds() { return cpu_seconds(RUSAGE_SELF) - cpu_seconds(RUSAGE_THREAD); }

double process_cpu_seconds(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
        if (i == 15) break;
    }
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The curl options both servers are fetched with.
std::string curl_options(const fs::path& ca) {
    return fmt::format("--tlsv1.3 --tls13-ciphers {} --cacert '{}'", cipher, ca.string());
}

// One curl process fetching every URL in turn, each on a fresh connection.
void fetch_ranges(const fs::path& work, const std::string& url, const fs::path& ca, const char* name) {
    fs::path config = work / fmt::format("{}-ranges.curl", name);
    std::ofstream out(config);
    // "next" resets every option: each URL carries its own.
    for (uint64_t first = 0; first < file_bytes; first += range_bytes) {
        if (first > 0) out << "next\n";
        out << fmt::format("url = \"{}\"\nrange = {}-{}\noutput = /dev/null\nfail\nsilent\nshow-error\n"
                           "tlsv1.3\ntls13-ciphers = {}\ncacert = \"{}\"\n",
                           url, first, first + range_bytes - 1, cipher, ca.string());
    }
    out.close();
    run(fmt::format("curl -K '{}'", config.string()));
}

void fetch_whole(const std::string& url, const fs::path& ca) {
    run(fmt::format("curl -sf {} -o /dev/null '{}'", curl_options(ca), url));
}

std::string negotiated(const std::string& url, const fs::path& ca) {
    std::string command = fmt::format("curl -sv {} -r 0-0 -o /dev/null '{}' 2>&1 | grep -o 'SSL connection using .*'",
                                      curl_options(ca), url);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char line[256] = {};
    if (!pipe || !std::fgets(line, sizeof line, pipe.get())) return "?";
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

pid_t start_nginx(const fs::path& work, const fs::path& root, uint16_t port, const fs::path& ca) {
    // The same kind of key as the media server's: ECDSA on P-256.
    run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                    "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '{0}/nginx.key' "
                    "-out '{1}' 2>/dev/null",
                    work.string(), ca.string()));
    fs::path conf = work / "nginx.conf";
    std::ofstream(conf) << fmt::format(
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
        "error_log {0}/error.log;\nevents {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 0;\n"
        "  default_type application/octet-stream;\n"
        "  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n"
        "  fastcgi_temp_path {0}/fastcgi;\n  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
        "  server {{ listen 127.0.0.1:{1} ssl; root {2};\n"
        "    ssl_certificate {3}; ssl_certificate_key {0}/nginx.key; ssl_protocols TLSv1.3; }}\n}}\n",
        work.string(), port, root.string(), ca.string());
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/usr/sbin/nginx", "nginx", "-p", work.c_str(), "-e", (work / "error.log").c_str(),
                "-c", conf.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    // Wait until it answers.
    std::string probe = fmt::format("curl -sf {} -o /dev/null -r 0-0 https://127.0.0.1:{}/big.bin",
                                    curl_options(ca), port);
    for (int i = 0; i < 200; ++i) {
        if (std::system(probe.c_str()) == 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "nginx did not come up; see %s/error.log\n", work.c_str());
    ::kill(pid, SIGTERM);
    std::exit(1);
}

// Opens the clip as qf_play_open's engine thread does and makes segment 0.
size_t first_segment(const fs::path& clip) {
    auto remuxer = engine::open_remuxer(clip.string(), engine::RemuxSettings{});
    if (!remuxer) {
        std::fprintf(stderr, "%s: %s\n", clip.c_str(), remuxer.error().c_str());
        std::exit(1);
    }
    auto segment = engine::make_media_segment(*remuxer, 0);
    if (!segment) {
        std::fprintf(stderr, "%s segment 0: %s\n", clip.c_str(), segment.error().c_str());
        std::exit(1);
    }
    return segment->size();
}

void first_segment_bench(const fs::path& work) {
    const fs::path copied = work / "h264_1080.mp4";
    const fs::path prores = work / "prores_1080.mov";
    const fs::path prores_cut = work / "prores_1080_2s.mov";
    const std::string picture = "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 ";
    const std::string sound = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 ";
    run(ffmpeg + picture + sound + "-map 0:v -map 1:a -c:v libx264 -preset veryfast -g 50 -b:v 20M "
                 "-pix_fmt yuv420p -c:a aac -b:a 192k -ac 2 -f mp4 '" + copied.string() + "'");
    run(ffmpeg + picture + sound + "-map 0:v -map 1:a -t 4 -c:v prores_ks -profile:v 2 -c:a pcm_s16le -ac 2 "
                 "-f mov '" + prores.string() + "'");
    run(ffmpeg + "-i '" + prores.string() + "' -t 2 -c copy -f mov '" + prores_cut.string() + "'");

    const std::string copy_cli = ffmpeg + "-i '" + copied.string() + "' -t 2 -c copy -f mp4 '" +
                                 (work / "cut.mp4").string() + "'";
    // The same encoders: libopenh264 at the bit rate the engine picks for
    // 1080 lines (12000 kb/s, a key frame every 50), FFmpeg's AAC at 192 kb/s.
    const std::string encode_cli =
        "gst-launch-1.0 -q filesrc location='" + prores_cut.string() + "' ! qtdemux name=d d.video_0 ! queue ! "
        "avdec_prores ! videoconvert ! video/x-raw,format=I420 ! openh264enc bitrate=12000000 gop-size=50 ! "
        "h264parse ! queue ! mp4mux name=m ! filesink location='" + (work / "encoded.mp4").string() + "' "
        "d.audio_0 ! queue ! audioconvert ! avenc_aac bitrate=192000 ! queue ! m. >/dev/null 2>&1";

    // Warm the page cache and the encoder verdicts first.
    first_segment(copied);
    first_segment(prores);
    run(copy_cli);
    run(encode_cli);
    std::vector<double> copy_ours, copy_peer, encode_ours, encode_peer;
    size_t copy_size = 0, encode_size = 0;
    for (int i = 0; i < rounds; ++i) {
        copy_ours.push_back(seconds_of([&] { copy_size = first_segment(copied); }));
        copy_peer.push_back(seconds_of([&] { run(copy_cli); }));
        encode_ours.push_back(seconds_of([&] { encode_size = first_segment(prores); }));
        encode_peer.push_back(seconds_of([&] { run(encode_cli); }));
    }
    std::printf("first segment of a just-opened 1080p clip (open + segment 0), median of %d:\n", rounds);
    std::printf("  copy path, H.264 + AAC:   %7.1f ms (%.1f MB)   ffmpeg -c copy cut of 2 s %7.1f ms   ratio %.2f\n",
                median(copy_ours) * 1e3, double(copy_size) / 1e6, median(copy_peer) * 1e3,
                median(copy_ours) / median(copy_peer));
    std::printf("  re-encode, ProRes + PCM:  %7.1f ms (%.1f MB)   gst-launch openh264enc 2 s  %7.1f ms   ratio %.2f\n",
                median(encode_ours) * 1e3, double(encode_size) / 1e6, median(encode_peer) * 1e3,
                median(encode_ours) / median(encode_peer));
}

// A clip opened as the engine thread opens it, or the bench ends.
engine::Remuxer open_clip(const fs::path& clip) {
    auto remuxer = engine::open_remuxer(clip.string(), engine::RemuxSettings{});
    if (!remuxer) {
        std::fprintf(stderr, "%s: %s\n", clip.c_str(), remuxer.error().c_str());
        std::exit(1);
    }
    return std::move(*remuxer);
}

// What the playlist waits for: the full read of a clip that wants one (or
// what a read of the file made before kept).
void read_whole(engine::Remuxer& remuxer) {
    if (!remuxer.scan_wanted) return;
    auto index = engine::scan_clip(engine::scan_plan(remuxer), [] { return false; });
    if (!index || !engine::use_clip_index(remuxer, std::move(*index))) {
        std::fprintf(stderr, "%s: the full read failed\n", remuxer.path.c_str());
        std::exit(1);
    }
}

// Bytes that the file's kept read holds in memory.
size_t kept_read_bytes(const fs::path& clip) {
    auto scan = engine::stream_scan_of(clip.string());
    if (!scan) return 0;
    size_t bytes = 0;
    (*scan)->wait({}, [&](const engine::ScanRecord& record) {
        bytes = record.sound_from.capacity() * sizeof(engine::SoundFrom);
        for (const engine::ScannedStream& s : record.streams) bytes += sizeof s + s.keys.capacity() * sizeof(engine::ScannedKey);
        for (const std::vector<int64_t>& join : record.taken_at) bytes += join.capacity() * sizeof(int64_t);
    });
    return bytes;
}

// Where the full read's time goes, by turns: the bytes alone (256 KiB
// reads), FFmpeg's demuxer and parsers alone (with opening the file), the
// same with the time stamp mender, and the full read with its record (with
// opening the file for it).
void read_parts(const fs::path& clip) {
    std::vector<double> bytes, demuxer, mended, whole;
    auto packets = [&](bool mend) {
        auto input = engine::open_media_input(clip.string());
        if (!input) std::exit(1);
        engine::TimestampMender mender(input->get());
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(input->get(), packet) >= 0) {
            if (mend) mender.mend(packet);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    };
    for (int i = 0; i < rounds; ++i) {
        bytes.push_back(seconds_of([&] {
            std::ifstream in(clip, std::ios::binary);
            std::vector<char> block(256 << 10);
            while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0) {
            }
        }));
        demuxer.push_back(seconds_of([&] { packets(false); }));
        mended.push_back(seconds_of([&] { packets(true); }));
        engine::Remuxer r = open_clip(clip);
        engine::forget_stream_scans();
        whole.push_back(seconds_of([&] { read_whole(r); }));
    }
    const double gb = double(fs::file_size(clip)) / 1e9;
    auto line = [&](const char* what, const std::vector<double>& times) {
        std::printf("       %-34s %7.1f ms  %5.2f s a GB\n", what, median(times) * 1e3, median(times) / gb);
    };
    std::printf("  TS   where the full read's time goes (median of %d by turns):\n", rounds);
    line("the bytes alone", bytes);
    line("FFmpeg's demuxer and parsers", demuxer);
    line("the same with the mender", mended);
    line("the full read and its record", whole);
}

size_t segment_size(engine::Remuxer& remuxer, uint32_t i) {
    auto segment = engine::make_media_segment(remuxer, i);
    if (!segment || segment->empty()) {
        std::fprintf(stderr, "%s segment %u: %s\n", remuxer.path.c_str(), i,
                     segment ? "empty" : segment.error().c_str());
        std::exit(1);
    }
    return segment->size();
}

// Where the bench's clips are made once and kept.
fs::path bench_clips() {
    const char* cache_home = std::getenv("XDG_CACHE_HOME");
    const fs::path clips = (cache_home && *cache_home ? fs::path(cache_home) : fs::path(std::getenv("HOME")) / ".cache") /
                           "quillfen-bench";
    fs::create_directories(clips);
    return clips;
}

// A camera's rate: 1080p H.264 at 24 Mb/s in groups of 12, AC-3; 90 s.
fs::path camera_clip() {
    const fs::path camera = bench_clips() / "camera_90s.ts";
    if (!fs::exists(camera)) {
        run(ffmpeg + "-f lavfi -i 'testsrc2=size=1920x1080:rate=25:duration=90,noise=alls=12:allf=t' "
                     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=90 -map 0:v -map 1:a "
                     "-c:v libx264 -preset ultrafast -b:v 24M -maxrate 24M -bufsize 24M -g 12 -bf 2 -pix_fmt yuv420p "
                     "-c:a ac3 -b:a 256k -f mpegts '" + (bench_clips() / "camera_90s.ts.part").string() + "'");
        fs::rename(bench_clips() / "camera_90s.ts.part", camera);
    }
    return camera;
}

// One recording of the camera's pictures whose bitrate swings between 30 s
// halves (24 Mb/s and the low rate), as screen and game captures, phones and
// broadcast recordings swing it; about 1 GB. The halves are made once and
// copied one after another, their stamps running on.
fs::path variable_clip(const std::string& name, const char* low, int pairs) {
    const fs::path clip = bench_clips() / name;
    if (fs::exists(clip)) return clip;
    const std::string source = "-f lavfi -i 'testsrc2=size=1920x1080:rate=25:duration=30,noise=alls=12:allf=t' "
                               "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 -map 0:v -map 1:a "
                               "-c:v libx264 -preset ultrafast -g 12 -bf 2 -pix_fmt yuv420p -c:a ac3 -b:a 256k ";
    for (const char* rate : {"24M", low})
        run(ffmpeg + source + fmt::format("-b:v {0} -maxrate {0} -bufsize {0} -f mpegts '{1}'", rate,
                                          (bench_clips() / fmt::format("half_{}.ts", rate)).string()));
    const fs::path list = bench_clips() / (name + ".txt");
    {
        std::ofstream out(list);
        for (int k = 0; k < pairs; ++k) out << fmt::format("file 'half_24M.ts'\nfile 'half_{}.ts'\n", low);
    }
    run(ffmpeg + "-f concat -safe 0 -i '" + list.string() + "' -c copy -f mpegts '" + clip.string() + ".part'");
    fs::rename(clip.string() + ".part", clip);
    for (const char* rate : {"24M", low}) fs::remove(bench_clips() / fmt::format("half_{}.ts", rate));
    fs::remove(list);
    return clip;
}

// Footage cut from scene to scene (a music video, sport, an edited film):
// the bitrate bursts between 6 and 90 Mb/s every few seconds, each scene
// opening with a key picture; about 1 GB. Five scenes of 3 s, each at a
// constant rate of its own, are made once and copied in a shuffled order.
fs::path scenes_clip() {
    const fs::path clip = bench_clips() / "camera_scenes.ts";
    if (fs::exists(clip)) return clip;
    const std::vector<std::pair<const char*, int>> scenes = {{"6M", 4}, {"12M", 8}, {"24M", 12}, {"45M", 20}, {"90M", 40}};
    for (const auto& [rate, noise] : scenes)
        run(ffmpeg + fmt::format("-f lavfi -i 'testsrc2=size=1920x1080:rate=25:duration=3,noise=alls={0}:allf=t' "
                                 "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -map 0:v -map 1:a "
                                 "-c:v libx264 -preset ultrafast -g 12 -bf 2 -pix_fmt yuv420p -b:v {1} -minrate {1} "
                                 "-maxrate {1} -bufsize {1} -x264-params nal-hrd=cbr -c:a ac3 -b:a 256k "
                                 "-f mpegts '{2}'",
                                 noise, rate, (bench_clips() / fmt::format("scene_{}.ts", rate)).string()));
    const fs::path list = bench_clips() / "camera_scenes.txt";
    {
        std::ofstream out(list);
        std::mt19937 shuffle(7);
        for (int k = 0; k < 80; ++k) out << fmt::format("file 'scene_{}.ts'\n", scenes[shuffle() % scenes.size()].first);
    }
    run(ffmpeg + "-f concat -safe 0 -i '" + list.string() + "' -c copy -f mpegts '" + clip.string() + ".part'");
    fs::rename(clip.string() + ".part", clip);
    for (const auto& [rate, noise] : scenes) fs::remove(bench_clips() / fmt::format("scene_{}.ts", rate));
    fs::remove(list);
    return clip;
}

// Opens the clip as qf_play_open's engine thread does and lists its segments
// as the playlist does; the number listed.
size_t open_and_list(const fs::path& clip) {
    engine::Remuxer r = open_clip(clip);
    return engine::listed_segments(r).size();
}

// What a player waits for before the first picture of a transport stream:
// open + playlist.
void transport_stream_bench(const fs::path& work) {
    // One recording of 6 minutes at a camera's rate (1 GB): the 90 s clip
    // four times over, its stamps running on.
    const fs::path single = bench_clips() / "camera_6min.ts";
    if (!fs::exists(single)) {
        run(ffmpeg + "-stream_loop 3 -i '" + camera_clip().string() + "' -c copy -f mpegts '" +
            (bench_clips() / "camera_6min.ts.part").string() + "'");
        fs::rename(bench_clips() / "camera_6min.ts.part", single);
    }
    const fs::path variable = variable_clip("camera_vbr.ts", "3400k", 10);
    const fs::path variable16 = variable_clip("camera_vbr16.ts", "1500k", 10);
    const fs::path scenes = scenes_clip();
    constexpr double card_rate = 25e6;
    {
        qf_test::SlowMount card(bench_clips(), work / "card", {.rate = card_rate});
        if (!card.mounted()) {
            std::printf("open + playlist on a card: skipped (%s)\n", card.why_not().c_str());
        } else {
            // A seek half-way: the segment there, made in a clip just opened
            // (its places are the sparse read's), against ffmpeg's cut there.
            const double half_way = 180;
            struct OnCard {
                const char* what;
                fs::path clip;
                std::vector<double> ours, theirs, seek_ours, seek_theirs;
                size_t listed = 0;
                int64_t read = 0;  // bytes the last open + playlist read
            };
            OnCard clips[] = {{"steady 24 Mb/s", card.root() / single.filename()},
                              {"variable 24 / 3.4 Mb/s", card.root() / variable.filename()},
                              {"variable 24 / 1.5 Mb/s", card.root() / variable16.filename()},
                              {"scene cuts 6 to 90 Mb/s", card.root() / scenes.filename()}};
            for (int i = 0; i < rounds; ++i) {
                for (OnCard& c : clips) {
                    const std::string peer = ffmpeg + "-i '" + c.clip.string() + "' -t 2 -c copy -f mpegts '" +
                                             (work / "first2s.ts").string() + "'";
                    const std::string peer_seek = ffmpeg + "-ss " + std::to_string(half_way) + " -i '" +
                                                  c.clip.string() + "' -t 2 -c copy -f mpegts '" +
                                                  (work / "middle2s.ts").string() + "'";
                    const int64_t before = bytes_read_so_far();
                    c.ours.push_back(seconds_of([&] { c.listed = open_and_list(c.clip); }));
                    c.read = bytes_read_so_far() - before;
                    c.theirs.push_back(seconds_of([&] { run(peer); }));
                    engine::Remuxer r = open_clip(c.clip);
                    c.seek_ours.push_back(seconds_of([&] { segment_size(r, uint32_t(half_way / r.segment_s)); }));
                    c.seek_theirs.push_back(seconds_of([&] { run(peer_seek); }));
                }
            }
            std::printf("single TS recordings of about 1 GB (1080p H.264 + AC-3) on a mount reading at %.0f MB/s, "
                        "median of %d by turns:\n",
                        card_rate / 1e6, rounds);
            for (const OnCard& c : clips) {
                const double size = double(fs::file_size(c.clip));
                std::printf("  %s, %.2f GB, %zu segments (a read of the whole file: %.0f s):\n", c.what, size / 1e9,
                            c.listed, size / card_rate);
                std::printf("    open + playlist %7.1f ms, reading %.1f MB | ffmpeg -t 2 -c copy %7.1f ms | "
                            "ratio %.2f\n",
                            median(c.ours) * 1e3, double(c.read) / 1e6, median(c.theirs) * 1e3,
                            median(c.ours) / median(c.theirs));
                std::printf("    then a segment half-way %7.1f ms | ffmpeg -ss %.0f -t 2 -c copy %7.1f ms | "
                            "ratio %.2f\n",
                            median(c.seek_ours) * 1e3, half_way, median(c.seek_theirs) * 1e3,
                            median(c.seek_ours) / median(c.seek_theirs));
            }
        }
    }

    // Recordings of 0.2 s (five key pictures of 32x32) joined 300,000 times with cat.
    constexpr int copies = 300'000;
    const fs::path joined = bench_clips() / "joined_300k.ts";
    if (!fs::exists(joined)) {
        const fs::path part = work / "short.ts";
        run(ffmpeg + "-f lavfi -i testsrc2=size=32x32:rate=25:duration=0.2 -c:v libx264 -g 1 -pix_fmt yuv420p "
                     "-f mpegts '" + part.string() + "'");
        std::ifstream in(part, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        {
            std::ofstream out(bench_clips() / "joined_300k.ts.part", std::ios::binary);
            for (int k = 0; k < copies; ++k) out << bytes;
        }
        fs::rename(bench_clips() / "joined_300k.ts.part", joined);
    }
    run("cat '" + joined.string() + "' >/dev/null");  // page cache
    const std::string count = "/usr/bin/ffprobe -v error -count_packets -show_entries stream=nb_read_packets "
                              "-of csv=p=0 '" + joined.string() + "' >/dev/null";
    const int joined_rounds = std::max(1, std::min(rounds, 3));
    std::vector<double> ours, theirs;
    size_t listed = 0;
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    const long before = qf_test::status_kib("VmRSS:");
    for (int i = 0; i < joined_rounds; ++i) {
        engine::forget_stream_scans();  // each round reads anew
        ours.push_back(seconds_of([&] { listed = open_and_list(joined); }));
        theirs.push_back(seconds_of([&] { run(count); }));
    }
    const long peak = qf_test::status_kib("VmHWM:");
    engine::forget_stream_scans();
    std::printf("%d recordings of 0.2 s joined (%.2f GB, %zu segments), median of %d by turns:\n", copies,
                double(fs::file_size(joined)) / 1e9, listed, joined_rounds);
    std::printf("  open + playlist %7.1f ms | ffprobe -count_packets %7.1f ms | ratio %.2f | peak memory %.0f MiB above "
                "before (%.0f bytes a join)\n",
                median(ours) * 1e3, median(theirs) * 1e3, median(ours) / median(theirs), double(peak - before) / 1024,
                double(peak - before) * 1024 / copies);
}

// A 2-hour transport stream (and the same streams in MP4 and Matroska, which
// have an index): the first segment of a just-opened clip, the playlist (for
// the TS it waits for the full read) and a segment an hour in, each against
// the ffmpeg CLI's "-c copy" cut of 2 s an hour in, by turns.
void long_clip_bench(const fs::path& work) {
    const fs::path clips = bench_clips();
    const fs::path ts = clips / "two_hours.ts";
    if (!fs::exists(ts)) {
        std::printf("making a 2-hour TS in %s (a few minutes, once)\n", clips.c_str());
        run(ffmpeg + "-f lavfi -i testsrc2=size=320x180:rate=25:duration=7200 "
                     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=7200 -map 0:v -map 1:a "
                     "-c:v libx264 -preset ultrafast -crf 35 -g 25 -pix_fmt yuv420p -c:a ac3 -b:a 64k "
                     "-f mpegts '" + (clips / "two_hours.ts.part").string() + "'");
        fs::rename(clips / "two_hours.ts.part", ts);
    }
    const fs::path mp4 = clips / "two_hours.mp4";
    const fs::path mkv = clips / "two_hours.mkv";
    if (!fs::exists(mp4)) run(ffmpeg + "-i '" + ts.string() + "' -c copy -f mp4 '" + mp4.string() + "'");
    if (!fs::exists(mkv)) run(ffmpeg + "-i '" + ts.string() + "' -c copy -f matroska '" + mkv.string() + "'");
    run("cat '" + ts.string() + "' '" + mp4.string() + "' '" + mkv.string() + "' >/dev/null");  // page cache

    std::printf("a 2-hour clip (320x180 H.264 + AC-3, %.0f MB as TS), median of %d rounds by turns with "
                "ffmpeg -ss 3600 -t 2 -c copy of the same file:\n",
                double(fs::file_size(ts)) / 1e6, rounds);
    for (const fs::path& clip : {ts, mp4, mkv}) {
        const std::string cut = ffmpeg + "-ss 3600 -i '" + clip.string() + "' -t 2 -c copy -f mpegts '" +
                                (work / "cut.ts").string() + "'";
        engine::Remuxer opened = open_clip(clip);
        const uint32_t hour = uint32_t(3600 / opened.segment_s);
        run(cut);
        std::vector<double> first, playlist, middle, peer;
        for (int i = 0; i < rounds; ++i) {
            first.push_back(seconds_of([&] {
                engine::Remuxer r = open_clip(clip);
                segment_size(r, 0);
            }));
            peer.push_back(seconds_of([&] { run(cut); }));
            playlist.push_back(seconds_of([&] {
                engine::Remuxer r = open_clip(clip);
                (void)engine::listed_segments(r);
            }));
            middle.push_back(seconds_of([&] { segment_size(opened, hour); }));
        }
        const double p = median(peer);
        std::printf("  %-4s ffmpeg cut %6.1f ms | open + segment 0 %6.1f ms (%.2f) | open + playlist %7.1f ms (%.2f)"
                    " | segment an hour in %6.1f ms (%.2f)\n",
                    clip.extension().c_str() + 1, p * 1e3, median(first) * 1e3, median(first) / p,
                    median(playlist) * 1e3, median(playlist) / p, median(middle) * 1e3, median(middle) / p);
        if (clip != ts) continue;

        // A still and a cut an hour in: the first after a fresh start (the
        // read goes up to the hour), the second with the read kept.
        const std::string still_cli = ffmpeg + "-ss 3600 -i '" + clip.string() +
                                      "' -frames:v 1 -f rawvideo -pix_fmt rgba -y /dev/null";
        const std::string part = (work / "part.ts").string();
        std::vector<double> still_first, still_again, still_peer, cut_first, cut_again, cut_peer;
        for (int i = 0; i < rounds; ++i) {
            auto still = [&] {
                auto picture = engine::still_job(3600.0, clip.string());
                if (!picture) std::fprintf(stderr, "still: %s\n", picture.error().c_str()), std::exit(1);
            };
            auto part_cut = [&] {
                auto made = engine::copy_part(clip.string(), part, 3600.0, 3602.0);
                if (!made) std::fprintf(stderr, "cut: %s\n", made.error().c_str()), std::exit(1);
            };
            engine::forget_stream_scans();
            still_first.push_back(seconds_of(still));
            still_again.push_back(seconds_of(still));
            still_peer.push_back(seconds_of([&] { run(still_cli); }));
            engine::forget_stream_scans();
            cut_first.push_back(seconds_of(part_cut));
            cut_again.push_back(seconds_of(part_cut));
            cut_peer.push_back(seconds_of([&] { run(cut); }));
        }
        std::printf("  TS   still an hour in %6.1f ms (%.2f), again %5.1f ms (%.2f) | ffmpeg -ss 3600 -frames:v 1 %6.1f ms\n",
                    median(still_first) * 1e3, median(still_first) / median(still_peer), median(still_again) * 1e3,
                    median(still_again) / median(still_peer), median(still_peer) * 1e3);
        std::printf("  TS   cut 3600-3602 s %6.1f ms (%.2f), again %5.1f ms (%.2f) | ffmpeg -ss 3600 -t 2 -c copy %6.1f ms\n",
                    median(cut_first) * 1e3, median(cut_first) / median(cut_peer), median(cut_again) * 1e3,
                    median(cut_again) / median(cut_peer), median(cut_peer) * 1e3);
        read_parts(clip);
        engine::forget_stream_scans();
        {
            engine::Remuxer r = open_clip(clip);
            read_whole(r);
        }
        const double bytes = double(kept_read_bytes(clip));
        std::printf("  TS   the kept read: %.0f KiB for %.0f MB (%.0f KiB an hour of this clip, %.1f KiB a GB)\n",
                    bytes / 1024, double(fs::file_size(clip)) / 1e6, bytes / 1024 / 2,
                    bytes / 1024 / (double(fs::file_size(clip)) / 1e9));
    }

    const fs::path camera = camera_clip();
    run("cat '" + camera.string() + "' >/dev/null");  // page cache
    std::printf("a 90 s clip at a camera's rate (1080p H.264 at 24 Mb/s + AC-3, %.0f MB as TS):\n",
                double(fs::file_size(camera)) / 1e6);
    read_parts(camera);
    const double camera_kept = double(kept_read_bytes(camera));
    std::printf("  TS   the kept read: %.0f KiB (%.0f KiB an hour of this clip)\n",
                camera_kept / 1024, camera_kept / 1024 * 40);
}

// The peak memory one large copied segment takes above what the process held.
void segment_memory_bench(const fs::path& work) {
    const fs::path heavy = work / "heavy_1080.mp4";
    run(ffmpeg + "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=4 -vf noise=alls=60:allf=t "
                 "-c:v libx264 -preset ultrafast -qp 14 -g 50 -pix_fmt yuv420p -f mp4 '" + heavy.string() + "'");
    run("cat '" + heavy.string() + "' >/dev/null");  // page cache
    // The first segment made: a second one would reuse what the allocator kept of the first.
    auto remuxer = engine::open_remuxer(heavy.string(), engine::RemuxSettings{});
    if (!remuxer) std::exit(1);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    long before = qf_test::status_kib("VmRSS:");
    size_t size = 0;
    {
        // As the server asks for it: in pieces, which the connection writes in turn.
        auto segment = engine::make_media_segment_pieces(*remuxer, 0);
        if (!segment) std::exit(1);
        for (const engine::Bytes& piece : *segment) size += piece.size();
    }
    long peak = qf_test::status_kib("VmHWM:");
    double held = double(peak - before) * 1024;
    std::printf("one copied 1080p segment of %.1f MB: peak memory %.1f MB above before, %.2f times its size\n",
                double(size) / 1e6, held / 1e6, held / double(size));
}

// Resident KiB of a process, from its status.
long resident_kib(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// Readers that ask for the whole file and never read, held by a helper
// process (so their own memory is not the server's) until the pipe closes.
class StalledReaders {
public:
    StalledReaders(const fs::path& work, const std::string& url, const fs::path& ca, int count) {
        fs::path ready = work / "stalled.ready";
        fs::remove(ready);
        const std::string script = fmt::format(
            "import socket, ssl, sys, urllib.parse\n"
            "u = urllib.parse.urlsplit('{0}')\n"
            "context = ssl.create_default_context(cafile='{1}')\n"
            "held = []\n"
            "for _ in range({2}):\n"
            "    s = context.wrap_socket(socket.create_connection((u.hostname, u.port)), server_hostname=u.hostname)\n"
            "    s.sendall(('GET ' + u.path + ' HTTP/1.1\\r\\nHost: ' + u.hostname + '\\r\\n\\r\\n').encode())\n"
            "    held.append(s)\n"
            "open('{3}', 'w').close()\n"
            "sys.stdin.read()\n",
            url, ca.string(), count, ready.string());
        fs::path file = work / "stalled.py";
        std::ofstream(file) << script;
        m_pipe = popen(fmt::format("python3 '{}'", file.string()).c_str(), "w");
        while (m_pipe && !fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Until every answer has filled the socket buffers and stalls.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    ~StalledReaders() {
        if (m_pipe) pclose(m_pipe);
    }

private:
    FILE* m_pipe = nullptr;
};

void throughput_bench(const fs::path& work) {
    fs::path root = work / "root";
    fs::create_directories(root);
    fs::path big = root / "big.bin";
    {
        std::ofstream out(big, std::ios::binary);
        std::mt19937_64 generator(7);
        std::vector<uint64_t> chunk(range_bytes / 8);
        for (uint64_t written = 0; written < file_bytes; written += range_bytes) {
            for (auto& word : chunk) word = generator();
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<long>(range_bytes));
        }
    }

    // The program's own loop and pool size.
    asio::thread_pool blocking(4);
    app::spawn_media_listener_task(app::media_server_loop(), blocking, "https://site.test");
    while (app::media_base().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string ours = app::qf_media_url(big.string()).value().get<std::string>();
    fs::path our_ca = work / "media.pem";  // the bench's own copy, for curl
    std::ofstream(our_ca) << app::media_certificate_pem().value();

    fs::path nginx_ca = work / "nginx.pem";
    uint16_t port = free_port();
    pid_t nginx = start_nginx(work, root, port, nginx_ca);
    std::string theirs = fmt::format("https://127.0.0.1:{}/big.bin", port);

    // Warm the page cache so both read from memory.
    fetch_whole(theirs, nginx_ca);
    std::printf("TLS: media server %s; nginx %s\n", negotiated(ours, our_ca).c_str(),
                negotiated(theirs, nginx_ca).c_str());

    struct Side {
        const char* name;
        std::string url;
        fs::path ca;
        pid_t pid;  // 0: this process
        std::vector<double> whole, ranges;
        double cpu_whole = 0, cpu_ranges = 0;
        double cpu() const { return pid == 0 ? own_cpu_seconds() : process_cpu_seconds(pid); }
    };
    Side sides[2] = {{"ours", ours, our_ca, 0, {}, {}}, {"nginx", theirs, nginx_ca, nginx, {}, {}}};
    auto timed = [](Side& side, std::vector<double>& times, double& cpu, const std::function<void()>& fetch) {
        double cpu_before = side.cpu();
        times.push_back(seconds_of(fetch));
        cpu += side.cpu() - cpu_before;
    };
    if (only("throughput")) {
        // Interleaved, and each round the other server goes first.
        for (int i = 0; i < rounds; ++i) {
            for (int k = 0; k < 2; ++k) {
                Side& side = sides[(i + k) % 2];
                timed(side, side.whole, side.cpu_whole, [&] { fetch_whole(side.url, side.ca); });
            }
            for (int k = 0; k < 2; ++k) {
                Side& side = sides[(i + k) % 2];
                timed(side, side.ranges, side.cpu_ranges,
                      [&] { fetch_ranges(work, side.url, side.ca, side.name); });
            }
        }
        auto mib_per_s = [](double seconds) { return double(file_bytes) / (1 << 20) / seconds; };
        // Besides the ratio of the medians, each round's own ratio: the two
        // sides of a round run back to back, so a slow spell of the machine
        // hits both.
        auto line = [&](const char* what, const std::vector<double>& a, const std::vector<double>& b, double cpu_a,
                        double cpu_b) {
            double ours_rate = mib_per_s(median(a));
            double theirs_rate = mib_per_s(median(b));
            std::vector<double> paired;
            std::string each;
            for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
                paired.push_back(b[i] / a[i]);
                each += fmt::format(" {:.2f}", b[i] / a[i]);
            }
            std::printf("  %-20s media server %6.0f MiB/s   nginx %6.0f MiB/s   ratio %.2f   server CPU %5.1f s vs %5.1f s (%.2f)\n",
                        what, ours_rate, theirs_rate, ours_rate / theirs_rate, cpu_a, cpu_b, cpu_a / cpu_b);
            std::printf("  %-20s rounds' ratios%s, median %.2f\n", "", each.c_str(), median(paired));
        };
        const Side& a = sides[0];
        const Side& b = sides[1];
        std::printf("1 GiB over https, median of %d interleaved rounds, curl client, one request per connection:\n",
                    rounds);
        line("whole file", a.whole, b.whole, a.cpu_whole, b.cpu_whole);
        line("1 MiB ranges (1024)", a.ranges, b.ranges, a.cpu_ranges, b.cpu_ranges);
        double cpu_a = a.cpu_whole + a.cpu_ranges, cpu_b = b.cpu_whole + b.cpu_ranges;
        std::printf("  server CPU for all rounds: media server %.1f s, nginx %.1f s (ratio %.2f)\n", cpu_a, cpu_b,
                    cpu_a / cpu_b);
    }
    if (only("stalled")) {
        constexpr int readers = 200;
        std::printf("%d readers that ask for the whole file and never read, resident memory growth:\n", readers);
        for (const Side& side : sides) {
            pid_t pid = side.pid == 0 ? ::getpid() : side.pid;
            long before = resident_kib(pid);
            long held = 0;
            {
                StalledReaders stalled(work, side.url, side.ca, readers);
                held = resident_kib(pid) - before;
            }
            std::printf("  %-12s %7.1f MiB (%.0f KiB a connection)\n", side.pid == 0 ? "media server" : "nginx",
                        double(held) / 1024, double(held) / readers);
        }
    }

    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder = fs::temp_directory_path().string();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--only" && i + 1 < argc) {
            parts = argv[++i];
        } else {
            folder = arg;
        }
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    std::printf("%d CPUs; load at start: %s\n", CPU_COUNT(&cpus),
                bench::output_of("uptime | sed 's/.*load average: //'").c_str());
    fs::path work = fs::path(folder) / fmt::format("qf-media-bench-{}", ::getpid());
    fs::create_directories(work);
    if (only("memory")) segment_memory_bench(work);
    if (only("first")) first_segment_bench(work);
    if (only("long")) long_clip_bench(work);
    if (only("ts")) transport_stream_bench(work);
    if (only("throughput") || only("stalled")) throughput_bench(work);
    std::printf("load at end: %s\n", bench::output_of("uptime | sed 's/.*load average: //'").c_str());
    fs::remove_all(work);
    return 0;
}
