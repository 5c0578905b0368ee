// Throughput of the media server against Debian's nginx on loopback: a 1 GiB
// file whole and as 1 MiB ranges, one request per connection on both sides,
// curl as the client. Also reports this process's resident memory, which
// must stay flat while bodies stream.
//
//   make bench && build/bench/media_server_bench [folder for the 1 GiB file]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/server/file_routes.h"
#include "app/server/media_base.h"
#include "app/server/media_server.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t file_bytes = 1ULL << 30;
constexpr uint64_t range_bytes = 1ULL << 20;

long resident_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
    }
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

double seconds_of(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One curl process fetching every URL in turn, each on a fresh connection.
double fetch_ranges(const fs::path& work, const std::string& url, const char* name) {
    fs::path config = work / fmt::format("{}-ranges.curl", name);
    std::ofstream out(config);
    for (uint64_t first = 0; first < file_bytes; first += range_bytes) {
        if (first > 0) out << "next\n";
        out << fmt::format("url = \"{}\"\nrange = {}-{}\noutput = /dev/null\nfail\nsilent\n", url,
                           first, first + range_bytes - 1);
    }
    out.close();
    return seconds_of(fmt::format("curl -K '{}'", config.string()));
}

double fetch_whole(const std::string& url) {
    return seconds_of(fmt::format("curl -sf -o /dev/null '{}'", url));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

pid_t start_nginx(const fs::path& work, const fs::path& root, uint16_t port) {
    fs::path conf = work / "nginx.conf";
    std::ofstream(conf) << fmt::format(
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
        "error_log {0}/error.log;\nevents {{ worker_connections 1024; }}\n"
        "http {{\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 0;\n"
        "  default_type application/octet-stream;\n"
        "  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n"
        "  fastcgi_temp_path {0}/fastcgi;\n  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
        "  server {{ listen 127.0.0.1:{1}; root {2}; }}\n}}\n",
        work.string(), port, root.string());
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/usr/sbin/nginx", "nginx", "-p", work.c_str(), "-e", (work / "error.log").c_str(),
                "-c", conf.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    // Wait until it answers.
    std::string probe = fmt::format("curl -sf -o /dev/null -r 0-0 http://127.0.0.1:{}/big.bin", port);
    for (int i = 0; i < 200; ++i) {
        if (std::system(probe.c_str()) == 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "nginx did not come up; see %s/error.log\n", work.c_str());
    ::kill(pid, SIGTERM);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) /
                    fmt::format("qf-media-bench-{}", ::getpid());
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

    asio::io_context io;
    asio::thread_pool blocking(4);
    auto work_guard = asio::make_work_guard(io);
    app::spawn_media_listener_task(io, blocking, "https://site.test");
    std::thread runner([&io] { io.run(); });
    while (app::media_base().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string ours = app::qf_media_url(big.string()).value().get<std::string>();

    uint16_t port = free_port();
    pid_t nginx = start_nginx(work, root, port);
    std::string theirs = fmt::format("http://127.0.0.1:{}/big.bin", port);

    // Warm the page cache so both read from memory.
    fetch_whole(theirs);
    long rss_before = resident_kib("VmRSS:");

    constexpr int rounds = 5;
    std::vector<double> whole_ours, whole_theirs, ranges_ours, ranges_theirs;
    for (int i = 0; i < rounds; ++i) {
        whole_ours.push_back(fetch_whole(ours));
        whole_theirs.push_back(fetch_whole(theirs));
        ranges_ours.push_back(fetch_ranges(work, ours, "ours"));
        ranges_theirs.push_back(fetch_ranges(work, theirs, "nginx"));
    }
    long rss_after = resident_kib("VmRSS:");
    long rss_peak = resident_kib("VmHWM:");

    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    work_guard.reset();
    io.stop();
    runner.join();
    blocking.join();
    fs::remove_all(work);

    auto mib_per_s = [](double seconds) { return double(file_bytes) / (1 << 20) / seconds; };
    auto line = [&](const char* what, const std::vector<double>& a, const std::vector<double>& b) {
        double ours_rate = mib_per_s(median(a));
        double theirs_rate = mib_per_s(median(b));
        std::printf("%-22s media server %8.0f MiB/s   nginx %8.0f MiB/s   ratio %.2f\n", what,
                    ours_rate, theirs_rate, ours_rate / theirs_rate);
    };
    std::printf("1 GiB file, median of %d rounds, curl client, one request per connection\n", rounds);
    line("whole file", whole_ours, whole_theirs);
    line("1 MiB ranges (1024)", ranges_ours, ranges_theirs);
    std::printf("resident memory: %ld KiB before, %ld KiB after, peak %ld KiB\n", rss_before, rss_after,
                rss_peak);
    return 0;
}
