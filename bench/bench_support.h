#pragma once
// What every bench program shares: timing medians and running the peer tools.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

inline double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times.empty() ? 0.0 : times[times.size() / 2];
}

// The median wall-clock seconds of `runs` runs of work.
inline double median_seconds(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return median(times);
}

// Seconds of each run of two kinds of work done by turns (ours, peer, ours,
// peer ...), so that a change of the machine's load hits both alike.
struct Interleaved {
    std::vector<double> ours;
    std::vector<double> peer;

    // peer / ours of each pair of runs: above 1 ours was faster.
    std::vector<double> ratios() const {
        std::vector<double> out;
        for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) out.push_back(peer[i] / ours[i]);
        return out;
    }
};

inline Interleaved interleaved_seconds(int runs, const std::function<void()>& ours,
                                       const std::function<void()>& peer) {
    auto timed = [](const std::function<void()>& work) {
        auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    Interleaved result;
    for (int i = 0; i < runs; ++i) {
        result.ours.push_back(timed(ours));
        result.peer.push_back(timed(peer));
    }
    return result;
}

// Runs a fixed command line of the bench; a failure ends the bench.
inline void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// The standard output of a fixed command line, without its last line feed.
inline std::string output_of(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char buffer[4096];
    size_t n = 0;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace bench
