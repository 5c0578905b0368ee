// Uploads and downloads of 1 GiB on loopback against nginx, side by side with
// curl given the same work, in interleaved rounds whose order alternates.
// Run by hand: ./build/bench/transfers_bench [GiB] [rounds]
//   upload:   64 MiB parts by PUT with their MD5 first   vs  md5sum + curl -T of the same ranges
//   download: 8 connections into one file                vs  8 ranged curls into one file + fsync
// Prints the median throughput of each, the ratio of medians and each round's
// ratio; peak memory of this process.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <vector>

#include "app/live.h"
#include "app/settings.h"
#include "app/transfers/download.h"
#include "app/transfers/upload.h"

namespace fs = std::filesystem;

namespace {

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Each run starts with nothing left to write back from the runs before it,
// which would otherwise slow whichever side runs first.
double seconds_of(const std::function<bool()>& work) {
    sh("sync");
    auto start = std::chrono::steady_clock::now();
    if (!work()) {
        std::fprintf(stderr, "bench: a run failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t gib = argc > 1 ? std::stoull(argv[1]) : 1;
    const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
    const uint64_t size = gib << 30, part = 64ull << 20;
    if (!fs::exists("/usr/sbin/nginx")) {
        std::printf("nginx is not installed (Debian package nginx-core); nothing measured\n");
        return 0;
    }
    fs::path root = fs::temp_directory_path() / fmt::format("qf-bench-{}", ::getpid());
    fs::create_directories(root / "www/up");
    fs::create_directories(root / "dl");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    const int port = 18000 + ::getpid() % 1000;
    std::ofstream(root / "nginx.conf") << fmt::format(R"(
daemon on; pid {0}/nginx.pid; error_log {0}/error.log; worker_processes 4;
events {{ worker_connections 256; }}
http {{
  access_log off; client_body_temp_path {0}/body; sendfile on;
  server {{
    listen 127.0.0.1:{1}; root {0}/www;
    location /up/ {{ dav_methods PUT; client_max_body_size 0; create_full_put_path on; }}
  }}
}})", root.string(), port);
    if (!sh(fmt::format("/usr/sbin/nginx -p {0} -c {0}/nginx.conf", root.string()))) return 1;
    sh(fmt::format("head -c {} /dev/urandom > {}/www/source.bin", size, root.string()));
    std::string source = (root / "www/source.bin").string();
    std::string base = fmt::format("http://127.0.0.1:{}", port);
    app::Live live;

    (void)app::store_put("downloadDir", nlohmann::json((root / "dl").string()));

    auto ours_up = [&](int) {
        return seconds_of([&] {
            for (uint64_t offset = 0, i = 0; offset < size; offset += part, ++i) {
                app::PutArgs args{"b", source, offset, part, fmt::format("{}/up/q{}", base, i), {}, true};
                if (!app::qf_put(live, args)) return false;
            }
            return true;
        });
    };
    auto peer_up = [&](int) {
        return seconds_of([&] {
            for (uint64_t i = 0; i * part < size; ++i) {
                std::string range = fmt::format("dd if={} bs=64M skip={} count=1 iflag=fullblock status=none", source, i);
                // The peer reads the range twice too: once for its digest, once to send it.
                std::string put = fmt::format("{0} | md5sum > /dev/null && {0} | curl -s -o /dev/null -T - "
                                              "-H 'Transfer-Encoding:' -H 'Content-Length: {1}' {2}/up/c{3}",
                                              range, part, base, i);
                if (!sh(put)) return false;
            }
            return true;
        });
    };
    auto ours_down = [&](int round) {
        std::string name = fmt::format("ours{}.bin", round);
        double s = seconds_of([&] {
            return app::qf_get(live, app::GetArgs{fmt::format("g{}", round), base + "/source.bin", name, size, 8})
                .has_value();
        });
        fs::remove(root / "dl" / name);
        return s;
    };
    auto peer_down = [&](int) {
        std::string out = (root / "dl/peer.bin").string();
        double s = seconds_of([&] {
            std::string script = fmt::format("truncate -s {} {} && ", size, out);
            uint64_t piece = size / 8;
            for (int i = 0; i < 8; ++i) {
                script += fmt::format("(curl -s -r {}-{} {}/source.bin | dd of={} bs=1M seek={} oflag=seek_bytes "
                                      "conv=notrunc status=none) & ",
                                      i * piece, (i + 1) * piece - 1, base, out, i * piece);
            }
            script += fmt::format("wait && sync {}", out);
            return sh("bash -c '" + script + "'");
        });
        fs::remove(out);
        return s;
    };

    // Each round runs both sides; the side that goes first alternates.
    struct Pair { std::vector<double> ours, peer; };
    Pair up, down;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            up.ours.push_back(ours_up(round));
            up.peer.push_back(peer_up(round));
            down.ours.push_back(ours_down(round));
            down.peer.push_back(peer_down(round));
        } else {
            up.peer.push_back(peer_up(round));
            up.ours.push_back(ours_up(round));
            down.peer.push_back(peer_down(round));
            down.ours.push_back(ours_down(round));
        }
    }
    sh(fmt::format("/usr/sbin/nginx -p {0} -c {0}/nginx.conf -s stop", root.string()));

    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto mbs = [&](double s) { return double(size) / s / (1 << 20); };
    auto report = [&](const char* what, const Pair& p) {
        std::string runs;
        for (size_t i = 0; i < p.ours.size(); ++i) runs += fmt::format(" {:.2f}", p.peer[i] / p.ours[i]);
        double ours = median(p.ours), peer = median(p.peer);
        std::printf("%s ours %.0f MiB/s, peer %.0f MiB/s, ratio %.2f   runs%s\n", what, mbs(ours), mbs(peer), peer / ours,
                    runs.c_str());
    };
    std::printf("%d interleaved rounds of %llu GiB, medians:\n", rounds, static_cast<unsigned long long>(gib));
    report("upload:  ", up);
    report("download:", down);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak memory: %ld MiB\n", usage.ru_maxrss / 1024);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
