// Transfers on loopback against nginx, side by side with a peer given the
// same work, in interleaved rounds whose order alternates. Run by hand:
//
// ./build/bench/transfers_bench [GiB] [rounds]
//   upload:   64 MiB parts by PUT with their MD5 first   vs  md5sum + curl -T of the same ranges
//   download: 8 connections into one file                vs  8 ranged curls into one file + fsync
//   Prints the median throughput of each, the ratio of medians and each
//   round's ratio; peak memory of this process.
//
// ./build/bench/transfers_bench --many [rounds] [MiB/s]
//   20 and then 130 downloads of 64 MiB at once, 8 connections each, onto a
//   slow disk (the tests' FUSE file system writing at MiB/s, 200 unless
//   given)  vs  aria2c with the same downloads and connections. Each side runs
//   in a process of its own, ours starting the downloads as the page does;
//   prints the peak memory (resident, VmHWM) and time of each run.
//
// ./build/bench/transfers_bench --one-byte-chunks [rounds]
//   one download of 64 MiB, 8 connections, from a storage that answers in
//   chunks of one byte ("1\r\nX\r\n")  vs  aria2c with the same download;
//   each side in a process of its own, as with --many. (Not onto the slow
//   disk: aria2c writes each chunk on its own, which takes it hours there.)

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/live.h"
#include "app/runtime.h"
#include "app/settings.h"
#include "app/transfers/download.h"
#include "app/transfers/upload.h"
#include "bench_support.h"
#include "support/byte_chunk_storage.h"
#include "support/slow_mount.h"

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

// Starts nginx serving root/www on 127.0.0.1:port (PUT under /up/); false when it fails.
bool start_nginx(const fs::path& root, int port) {
    fs::create_directories(root / "www/up");
    std::ofstream(root / "nginx.conf") << fmt::format(R"(
daemon on; pid {0}/nginx.pid; error_log {0}/error.log; worker_processes 4; worker_rlimit_nofile 16384;
events {{ worker_connections 4096; }}
http {{
  access_log off; client_body_temp_path {0}/body; sendfile on;
  server {{
    listen 127.0.0.1:{1}; root {0}/www;
    location /up/ {{ dav_methods PUT; client_max_body_size 0; create_full_put_path on; }}
  }}
}})", root.string(), port);
    return sh(fmt::format("/usr/sbin/nginx -p {0} -c {0}/nginx.conf", root.string()));
}

void stop_nginx(const fs::path& root) {
    sh(fmt::format("/usr/sbin/nginx -p {0} -c {0}/nginx.conf -s stop", root.string()));
}

// A socket and a file or two per connection, on both sides.
void raise_file_limit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

constexpr uint64_t many_size = 64ull << 20;  // 8 pieces of 8 MiB: 8 connections each
constexpr uint32_t many_conns = 8;

// The child of --many: `count` downloads of the url into `folder`, started at
// once through the command dispatcher as the page starts them. Exit code 0
// when all finished whole.
[[noreturn]] void ours_many(int count, const std::string& url, const fs::path& folder) {
    raise_file_limit();
    if (!app::store_put("downloadDir", nlohmann::json(folder.string()))) app::end_process(2);
    std::mutex mutex;
    std::condition_variable changed;
    int answered = 0;          // guarded by mutex
    std::string failure;       // guarded by mutex
    for (int i = 0; i < count; ++i) {
        nlohmann::json args = {{"key", fmt::format("m{}", i)}, {"url", url}, {"rel", fmt::format("{}.bin", i)},
                               {"size", many_size}, {"conns", many_conns}};
        app::dispatch_command(app::Call{"qf_get", app::CallPayload::from_json(std::move(args)),
                                        [&](app::CommandResult result) {
                                            std::lock_guard lock(mutex);
                                            if (!result && failure.empty()) failure = result.error();
                                            ++answered;
                                            changed.notify_all();
                                        }});
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return answered == count; });
    if (!failure.empty()) std::fprintf(stderr, "bench: a download failed: %s\n", failure.c_str());
    app::end_process(failure.empty() ? 0 : 1);
}

struct ChildRun {
    double seconds = 0;
    long peak_kib = 0;  // the child's peak resident memory
};

// Runs argv as a child and waits for it; exits the bench when it fails.
ChildRun run_child(const std::vector<std::string>& argv) {
    ChildRun run;
    auto start = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s failed\n", argv[0].c_str());
        std::exit(1);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_kib = usage.ru_maxrss;
    return run;
}

// Every one of the count files in folder whole, then removed for the next run.
void check_and_clear(const fs::path& folder, int count, const std::string& prefix, const std::string& source_md5) {
    for (int i = 0; i < count; ++i) {
        fs::path file = folder / fmt::format("{}{}.bin", prefix, i);
        std::error_code ec;
        if (fs::file_size(file, ec) != many_size) {
            std::fprintf(stderr, "bench: %s is not whole\n", file.c_str());
            std::exit(1);
        }
    }
    // One file's bytes, read back through the slow disk's backing folder.
    if (bench::output_of("md5sum < '" + (folder / (prefix + "0.bin")).string() + "' | cut -c1-32") != source_md5) {
        std::fprintf(stderr, "bench: %s0.bin differs from the source\n", prefix.c_str());
        std::exit(1);
    }
    fs::remove_all(folder);
    fs::create_directories(folder);
}

// Ours: `count` downloads of the url at once into folder, by a child.
ChildRun ours_run(const char* self, int count, const std::string& url, const fs::path& folder,
                  const std::string& source_md5) {
    ChildRun run = run_child({self, "--ours-many", std::to_string(count), url, folder.string()});
    check_and_clear(folder, count, "", source_md5);
    return run;
}

// The peer: aria2c with the same downloads and connections; its list of them goes in `list`.
ChildRun aria2c_run(int count, const std::string& url, const fs::path& folder, const fs::path& list,
                    const std::string& source_md5) {
    std::ofstream out(list);
    for (int i = 0; i < count; ++i) out << url << "\n  out=p" << i << ".bin\n";
    out.close();
    ChildRun run = run_child({"/usr/bin/aria2c", "-q", "-i", list.string(), "-d", folder.string(),
                              fmt::format("--max-concurrent-downloads={}", count),
                              fmt::format("--max-connection-per-server={}", many_conns),
                              fmt::format("--split={}", many_conns), "--min-split-size=8M",
                              "--file-allocation=trunc", "--allow-overwrite=true", "--auto-file-renaming=false",
                              "--summary-interval=0"});
    check_and_clear(folder, count, "p", source_md5);
    return run;
}

// Rounds of `count` downloads on both sides, the side that goes first
// alternating; a row per round.
void compare_rounds(int count, int rounds, const std::function<ChildRun(int)>& ours,
                    const std::function<ChildRun(int)>& peer) {
    for (int round = 0; round < rounds; ++round) {
        ChildRun a, b;
        if (round % 2 == 0) {
            sh("sync");
            a = ours(count);
            sh("sync");
            b = peer(count);
        } else {
            sh("sync");
            b = peer(count);
            sh("sync");
            a = ours(count);
        }
        std::printf("%9d %6d %12.1f %12.1f %7.2f %9.1f %9.1f\n", count, round, a.peak_kib / 1024.0,
                    b.peak_kib / 1024.0, double(a.peak_kib) / double(b.peak_kib), a.seconds, b.seconds);
        std::fflush(stdout);
    }
}

// Also what our process holds at rest, a child that starts no download: the
// libraries it loads.
void print_row_titles(const char* self) {
    const ChildRun rest = run_child({self, "--ours-many", "0", "http://127.0.0.1:1/", fs::temp_directory_path()});
    std::printf("ours at rest: %.1f MiB\n", rest.peak_kib / 1024.0);
    std::printf("%9s %6s %12s %12s %7s %9s %9s\n", "downloads", "round", "ours MiB", "aria2c MiB", "ratio", "ours s",
                "aria2c s");
}

bool have_aria2c() {
    if (fs::exists("/usr/bin/aria2c")) return true;
    std::printf("aria2c is not installed (Debian package aria2; tools/setup.sh installs it); nothing measured\n");
    return false;
}

int many_downloads(const char* self, int rounds, double rate_mib) {
    if (!have_aria2c()) return 0;
    raise_file_limit();
    fs::path root = fs::temp_directory_path() / fmt::format("qf-bench-{}", ::getpid());
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    const int port = 18000 + ::getpid() % 1000;
    if (!start_nginx(root, port)) return 1;
    sh(fmt::format("head -c {} /dev/urandom > {}/www/source.bin", many_size, root.string()));
    const std::string source_md5 = bench::output_of("md5sum < " + (root / "www/source.bin").string() + " | cut -c1-32");
    const std::string url = fmt::format("http://127.0.0.1:{}/source.bin", port);
    const double rate = rate_mib * (1 << 20);
    auto disk = std::make_unique<qf_test::SlowMount>(root / "backing", root / "disk",
                                                     qf_test::SlowMountOptions{.write_rate = rate});
    // Unmounted before its folders go.
    auto clean_up = [&] {
        stop_nginx(root);
        disk.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    };
    if (!disk->mounted()) {
        std::printf("the slow disk could not be mounted (%s); nothing measured\n", disk->why_not().c_str());
        clean_up();
        return 0;
    }
    const fs::path ours_folder = disk->root() / "ours", peer_folder = disk->root() / "peer";
    fs::create_directories(ours_folder);
    fs::create_directories(peer_folder);

    auto ours = [&](int count) { return ours_run(self, count, url, ours_folder, source_md5); };
    auto peer = [&](int count) { return aria2c_run(count, url, peer_folder, root / "aria2.list", source_md5); };

    std::printf("downloads of 64 MiB, %u connections each, onto a disk writing %.0f MiB/s; %d interleaved rounds\n",
                many_conns, rate_mib, rounds);
    print_row_titles(self);
    for (int count : {20, 130}) compare_rounds(count, rounds, ours, peer);
    clean_up();
    return 0;
}

// Serves the file at `source` in one-byte chunks from a process of its own,
// so that the sides measured are not forked from one that holds the file.
// Its pid; `url` is set.
pid_t start_byte_chunk_storage(const fs::path& source, std::string& url) {
    int told[2];
    if (::pipe(told) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(told[0]);
        std::string content(many_size, '\0');
        std::ifstream(source, std::ios::binary).read(content.data(), std::streamsize(content.size()));
        qf_test::ByteChunkStorage storage(std::move(content));
        const std::string line = storage.url() + "\n";
        if (::write(told[1], line.data(), line.size()) != ssize_t(line.size())) ::_exit(1);
        ::close(told[1]);
        for (;;) ::pause();  // until the bench ends it
    }
    ::close(told[1]);
    char c = 0;
    while (child > 0 && ::read(told[0], &c, 1) == 1 && c != '\n') url += c;
    ::close(told[0]);
    return url.empty() ? -1 : child;
}

int one_byte_chunks(const char* self, int rounds) {
    if (!have_aria2c()) return 0;
    fs::path root = fs::temp_directory_path() / fmt::format("qf-bench-{}", ::getpid());
    fs::create_directories(root);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    const fs::path source = root / "source.bin";
    sh(fmt::format("head -c {} /dev/urandom > {}", many_size, source.string()));
    const std::string source_md5 = bench::output_of("md5sum < " + source.string() + " | cut -c1-32");
    std::string url;
    const pid_t storage = start_byte_chunk_storage(source, url);
    auto clean_up = [&] {
        if (storage > 0) {
            ::kill(storage, SIGTERM);
            ::waitpid(storage, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    };
    if (storage < 0) {
        std::fprintf(stderr, "bench: the storage did not start\n");
        clean_up();
        return 1;
    }
    const fs::path ours_folder = root / "ours", peer_folder = root / "peer";
    fs::create_directories(ours_folder);
    fs::create_directories(peer_folder);
    auto ours = [&](int count) { return ours_run(self, count, url, ours_folder, source_md5); };
    auto peer = [&](int count) { return aria2c_run(count, url, peer_folder, root / "aria2.list", source_md5); };

    std::printf("a download of 64 MiB, %u connections, answered in chunks of one byte; %d interleaved rounds\n",
                many_conns, rounds);
    print_row_titles(self);
    compare_rounds(1, rounds, ours, peer);
    clean_up();
    return 0;
}

int single_transfers(int argc, char** argv) {
    const uint64_t gib = argc > 1 ? std::stoull(argv[1]) : 1;
    const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
    const uint64_t size = gib << 30, part = 64ull << 20;
    fs::path root = fs::temp_directory_path() / fmt::format("qf-bench-{}", ::getpid());
    fs::create_directories(root / "dl");
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    const int port = 18000 + ::getpid() % 1000;
    if (!start_nginx(root, port)) return 1;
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
    stop_nginx(root);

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

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--ours-many" && argc == 5) ours_many(std::stoi(argv[2]), argv[3], argv[4]);
    if (mode == "--one-byte-chunks")
        return one_byte_chunks(argv[0], argc > 2 ? std::max(1, std::stoi(argv[2])) : 2);
    if (!fs::exists("/usr/sbin/nginx")) {
        std::printf("nginx is not installed (Debian package nginx-light); nothing measured\n");
        return 0;
    }
    if (mode == "--many") {
        const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 2;
        return many_downloads(argv[0], rounds, argc > 3 ? std::stod(argv[3]) : 200);
    }
    return single_transfers(argc, argv);
}
